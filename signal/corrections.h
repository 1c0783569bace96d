/* Replacements for one unsafe pixel, computed in double precision from the tables and limits
 * that build_signal_tables(mode) last built for the same mode. Each writes r', g', b' to out. */
#ifndef VESK_SIGNAL_CORRECTIONS_H
#define VESK_SIGNAL_CORRECTIONS_H

/* Scales the whole signal down until both amplitudes are within their limits. */
void reduce_luminance(int mode, int r, int g, int b, unsigned char out[3]);
/* Shrinks only the chroma, keeping the luma. */
void reduce_saturation(int mode, int r, int g, int b, unsigned char out[3]);
/* Black, which is always safe. */
void blacken(unsigned char out[3]);

#endif

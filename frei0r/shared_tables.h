// The signal library keeps one set of tables per process, for one standard at a time, and its
// loops read them as they run. An effect's instances may work on frames at once, one per thread
// or track, and of either standard: each frame holds the tables for its standard while it is
// worked on. Frames of the standard the tables are built for share them; a frame of the other
// standard waits until none of them holds the tables, builds them for its own, and from then
// on frames of the first standard wait their turn in the same way, so neither standard starves.
#ifndef VESK_FREI0R_SHARED_TABLES_H
#define VESK_FREI0R_SHARED_TABLES_H

namespace vesk::frei0r {

// Held from construction to destruction; standard is VIDEO_NTSC or VIDEO_PAL.
class TablesHeld {
  public:
    explicit TablesHeld(int standard);
    ~TablesHeld();
    TablesHeld(const TablesHeld &) = delete;
    TablesHeld &operator=(const TablesHeld &) = delete;

  private:
    int standard_;
};

} // namespace vesk::frei0r

#endif

// A report's picture of one image: its thumbnail in grey, with the unsafe pixels in the overlay
// colour, encoded as a PNG.
#include <algorithm>
#include <string>
#include <vector>

#include "host/image/png_save.h"
#include "host/report/report_picture.h"

namespace vesk::host {

namespace {

// The marked pixels of a coarse grid's cells: how many, and their bounds.
struct Grid {
    struct Cell {
        uint64_t unsafe = 0;
        uint32_t x0 = UINT32_MAX, y0 = UINT32_MAX, x1 = 0, y1 = 0;
    };
    uint32_t cell, columns, rows;
    std::vector<Cell> cells;
    std::vector<uint32_t> column; // each pixel column's grid column

    Grid(uint32_t w, uint32_t h, uint32_t c)
        : cell(std::max(c, 1u)), columns((w + cell - 1) / cell), rows((h + cell - 1) / cell),
          cells(size_t(columns) * rows), column(w) {
        for (uint32_t x = 0; x < w; x++)
            column[x] = x / cell;
    }
    void mark(uint32_t x, uint32_t y) {
        Cell &c = cells[size_t(y / cell) * columns + column[x]];
        c.unsafe++;
        c.x0 = std::min(c.x0, x);
        c.x1 = std::max(c.x1, x);
        c.y0 = std::min(c.y0, y);
        c.y1 = std::max(c.y1, y);
    }
};

bool usable_marks(const RasterView &marks) {
    return marks.channels == 4 && marks.pixels != nullptr &&
           marks.size == uint64_t(marks.width) * marks.height * 4;
}

// Which thumbnail pixels stand for at least one marked pixel: a maximum, not an average, so
// that a lone unsafe pixel survives any reduction. The grid, when given, counts the marked
// pixels in the same look at them.
std::vector<uint8_t> marked_cells(const RasterView &marks, uint32_t tw, uint32_t th,
                                  Grid *grid = nullptr) {
    const uint64_t w = marks.width, h = marks.height;
    std::vector<uint8_t> cells(size_t(tw) * th, 0);
    if (!usable_marks(marks))
        return cells;
    std::vector<uint32_t> column(w);
    for (uint64_t x = 0; x < w; x++)
        column[x] = uint32_t(x * tw / w);
    for (uint64_t y = 0; y < h; y++) {
        uint8_t *row = tw == 0 ? nullptr : cells.data() + (y * th / h) * tw;
        const uint8_t *p = marks.pixels + y * w * 4;
        for (uint64_t x = 0; x < w; x++, p += 4) {
            if ((p[0] | p[1] | p[2] | p[3]) == 0)
                continue;
            if (row != nullptr)
                row[column[x]] = 1;
            if (grid != nullptr)
                grid->mark(uint32_t(x), uint32_t(y));
        }
    }
    return cells;
}

// The grid's touching marked cells, as places, the largest `most`.
std::vector<UnsafePlace> places_of(const Grid &g, size_t most) {
    std::vector<UnsafePlace> places;
    std::vector<uint8_t> seen(g.cells.size(), 0);
    std::vector<size_t> todo;
    for (size_t start = 0; start < g.cells.size(); start++) {
        if (seen[start] || g.cells[start].unsafe == 0)
            continue;
        uint64_t unsafe = 0;
        uint32_t x0 = UINT32_MAX, y0 = UINT32_MAX, x1 = 0, y1 = 0;
        seen[start] = 1;
        todo.assign(1, start);
        while (!todo.empty()) {
            const size_t i = todo.back();
            todo.pop_back();
            const Grid::Cell &c = g.cells[i];
            unsafe += c.unsafe;
            x0 = std::min(x0, c.x0);
            y0 = std::min(y0, c.y0);
            x1 = std::max(x1, c.x1);
            y1 = std::max(y1, c.y1);
            const int64_t cx = int64_t(i % g.columns), cy = int64_t(i / g.columns);
            for (int64_t ny = cy - 1; ny <= cy + 1; ny++)
                for (int64_t nx = cx - 1; nx <= cx + 1; nx++) {
                    if (nx < 0 || ny < 0 || nx >= g.columns || ny >= g.rows)
                        continue;
                    const size_t n = size_t(ny) * g.columns + size_t(nx);
                    if (!seen[n] && g.cells[n].unsafe != 0) {
                        seen[n] = 1;
                        todo.push_back(n);
                    }
                }
        }
        places.push_back({x0, y0, x1 - x0 + 1, y1 - y0 + 1, unsafe, false});
    }
    auto larger = [](const UnsafePlace &a, const UnsafePlace &b) {
        if (a.unsafe != b.unsafe)
            return a.unsafe > b.unsafe;
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    };
    std::sort(places.begin(), places.end(), larger);
    if (places.size() > most)
        places.resize(most);
    return places;
}

// A grid of about 64 cells along the longer side: the walk over it costs next to nothing, and
// a cell stays smaller than a few thumbnail pixels.
uint32_t grid_cell(uint32_t w, uint32_t h) {
    return std::max<uint32_t>(1, (std::max(w, h) + 63) / 64);
}

// The longest side of a w x h picture scaled to fit the box.
uint32_t side_in(PictureBox box, uint64_t w, uint64_t h) {
    if (w == 0 || h == 0 || w * box.height >= h * box.width)
        return box.width;
    return uint32_t(std::max<uint64_t>(1, box.height * std::max(w, h) / h));
}

} // namespace

std::vector<UnsafePlace> unsafe_places(const RasterView &marks, uint32_t cell, size_t most) {
    if (!usable_marks(marks))
        return {};
    Grid grid(marks.width, marks.height, cell);
    marked_cells(marks, 0, 0, &grid);
    return places_of(grid, most);
}

ReportPicture report_picture(const RasterView &image, const RasterView &marks, PictureBox box) {
    const Raster thumb = make_thumbnail(image, side_in(box, image.width, image.height));
    ReportPicture picture;
    const uint32_t ch = thumb.channels;
    if ((ch != 3 && ch != 4) || thumb.pixels.size() != size_t(thumb.width) * thumb.height * ch ||
        marks.width != image.width || marks.height != image.height)
        return picture;
    Grid grid(marks.width, marks.height, grid_cell(marks.width, marks.height));
    const std::vector<uint8_t> cells = marked_cells(marks, thumb.width, thumb.height, &grid);
    picture.places = places_of(grid, REPORT_PLACES);
    // Too small to see as a box on the thumbnail: a ring around it.
    for (UnsafePlace &p : picture.places)
        p.ring = uint64_t(p.width) * thumb.width < uint64_t(REPORT_RING_BELOW) * image.width &&
                 uint64_t(p.height) * thumb.height < uint64_t(REPORT_RING_BELOW) * image.height;
    picture.image_width = image.width;
    picture.image_height = image.height;
    Raster shown{thumb.width, thumb.height, 3, std::vector<uint8_t>(cells.size() * 3)};
    for (size_t i = 0; i < cells.size(); i++) {
        const uint8_t *p = thumb.pixels.data() + i * ch;
        uint8_t *o = shown.pixels.data() + i * 3;
        if (cells[i]) {
            o[0] = REPORT_OVERLAY[0];
            o[1] = REPORT_OVERLAY[1];
            o[2] = REPORT_OVERLAY[2];
            continue;
        }
        const uint8_t grey = uint8_t((299u * p[0] + 587u * p[1] + 114u * p[2] + 500u) / 1000u);
        o[0] = o[1] = o[2] = grey;
    }
    SaveOptions opt;
    opt.threads = 1; // a job's thread already has a core of its own
    std::string reason;
    if (!encode_png_in_memory(RasterView(&shown), opt, picture.png, reason))
        picture.png.clear();
    picture.width = shown.width;
    picture.height = shown.height;
    return picture;
}

} // namespace vesk::host

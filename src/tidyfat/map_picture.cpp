/*
 * Draws the cluster maps of one volume into an RGB image in memory and saves it as a PNG through
 * libpng. The state lists are first reduced to cells, whose number sets the height of the canvas;
 * caption, titles, cells and legend are painted next, and only then is the output file opened and
 * encoded. A libpng error jumps back into EncodePng and comes out as false with a message, which
 * WriteMapPicture hands on after deleting the partial file.
 */
#include "tidyfat/map_picture.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "tidyfat/name_text.h"
#include "tidyfat/pixel_font.h"

namespace tidyfat::cli {
namespace {

constexpr unsigned kTextScale = 2;
constexpr unsigned kTextAdvance = (kGlyphWidth + 1) * kTextScale;
constexpr unsigned kLegendLine = kTextLine;
constexpr unsigned kLegendSlot = 190;  // three legend entries in a row of a panel's width
constexpr unsigned kSwatch = 14;

// Three bytes a pixel (red, green, blue), rows from top to bottom without padding: the layout of
// an 8-bit RGB PNG, so Row() can go to libpng unchanged.
class Canvas {
  public:
    Canvas(unsigned width, unsigned height)
        : width_(width), height_(height), pixels_(std::size_t{width} * height * 3) {
        for (std::size_t i = 0; i < pixels_.size(); i += 3) {
            pixels_[i] = kBackground.r;
            pixels_[i + 1] = kBackground.g;
            pixels_[i + 2] = kBackground.b;
        }
    }

    void Fill(unsigned x, unsigned y, unsigned w, unsigned h, Rgb colour) {
        // Clipped at the right and bottom edges, so text or a box that runs over is cut there
        // instead of writing past pixels_.
        for (unsigned row = y; row < y + h && row < height_; row++)
            for (unsigned col = x; col < x + w && col < width_; col++) {
                std::uint8_t* p = &pixels_[(std::size_t{row} * width_ + col) * 3];
                p[0] = colour.r;
                p[1] = colour.g;
                p[2] = colour.b;
            }
    }

    void Text(unsigned x, unsigned y, const std::string& text) {
        for (const char c : text) {
            const std::uint8_t* rows = GlyphRows(c);
            // Bit 0x10 is the leftmost column of a glyph row. Each set bit becomes a square of
            // kTextScale pixels a side; clear bits leave the canvas as it was.
            for (unsigned r = 0; r < kGlyphHeight; r++)
                for (unsigned b = 0; b < kGlyphWidth; b++)
                    if (rows[r] & (0x10 >> b))
                        Fill(x + b * kTextScale, y + r * kTextScale, kTextScale, kTextScale,
                             kCaption);
            x += kTextAdvance;
        }
    }

    unsigned Width() const { return width_; }
    unsigned Height() const { return height_; }
    const std::uint8_t* Row(unsigned y) const { return &pixels_[std::size_t{y} * width_ * 3]; }

  private:
    unsigned width_;
    unsigned height_;
    std::vector<std::uint8_t> pixels_;
};

// Shared by EncodePng and OnPngError through libpng's error pointer. It belongs to the caller of
// EncodePng, so the message outlives the jump.
struct PngFailure {
    std::jmp_buf jump;
    char message[200];
};

// libpng requires that an error handler does not return, hence the jump. The message is copied
// first, cut to the 199 characters that fit.
void OnPngError(png_structp png, png_const_charp message) {
    auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
    std::snprintf(failure->message, sizeof failure->message, "%s", message);
    std::longjmp(failure->jump, 1);
}

// Given so that libpng does not fall back to its default handler, which prints warnings on
// standard error.
void OnPngWarning(png_structp, png_const_charp) {}

// Encodes the canvas into `file`. Nothing with a destructor lives between the
// setjmp and the calls that may jump back to it.
bool EncodePng(std::FILE* file, const Canvas& canvas, const char* clustersPerCell,
               const char* description, PngFailure* failure) {
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, failure, OnPngError, OnPngWarning);
    if (!png) {
        std::snprintf(failure->message, sizeof failure->message, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    // setjmp gives 0 at first and 1 when OnPngError jumps back. png and info get their values
    // before it and keep them until the jump, so both can still be used for the clean-up.
    if (!info || setjmp(failure->jump)) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        if (!info) std::snprintf(failure->message, sizeof failure->message, "out of memory");
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, canvas.Width(), canvas.Height(), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_text texts[3] = {};
    texts[0].compression = PNG_TEXT_COMPRESSION_NONE;
    texts[0].key = const_cast<char*>("Software");
    texts[0].text = const_cast<char*>("tidyfat " TIDYFAT_VERSION);
    texts[1].compression = PNG_TEXT_COMPRESSION_NONE;
    texts[1].key = const_cast<char*>("Clusters per cell");
    texts[1].text = const_cast<char*>(clustersPerCell);
    // The caption holds names in UTF-8, which only an international text chunk may.
    texts[2].compression = PNG_ITXT_COMPRESSION_NONE;
    texts[2].key = const_cast<char*>("Description");
    texts[2].text = const_cast<char*>(description);
    texts[2].lang = const_cast<char*>("");
    texts[2].lang_key = const_cast<char*>("");
    // The description comes last in the array so that a count of 2 leaves it out when there is no
    // caption. The texts must be set before png_write_info, which writes them.
    png_set_text(png, info, texts, *description != '\0' ? 3 : 2);
    png_write_info(png, info);
    for (unsigned y = 0; y < canvas.Height(); y++)
        png_write_row(png, const_cast<png_bytep>(canvas.Row(y)));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

std::string ClusterWord(std::uint32_t n) {
    return std::to_string(n) + (n == 1 ? " CLUSTER" : " CLUSTERS");
}

// A caption line as the font can draw it, cut at the left to `cells` glyphs.
std::string DrawableLine(const std::string& line, unsigned cells) {
    // Folded to ASCII first, so that size() counts glyphs and the cut cannot split a UTF-8
    // sequence. With 10 cells, a line of 20 glyphs becomes "..." and its last 7.
    std::string text = AsciiFallback(line);
    if (text.size() > cells && cells > 3) text = "..." + text.substr(text.size() - (cells - 3));
    return text;
}

}  // namespace

bool WriteMapPicture(const std::string& path, const std::vector<MapPanel>& panels,
                     std::string* error, const std::vector<std::string>& caption) {
    const std::size_t maxCells = std::size_t{kPictureColumns} * kPictureMaxRows;
    std::vector<DriveMapCells> maps;
    for (const MapPanel& panel : panels) maps.push_back(MakeDriveMapCells(panel.states, maxCells));
    // The first map stands for all: panels of one volume have equal cluster counts and so equal
    // grids.
    const std::size_t cells = maps.empty() ? 0 : maps.front().cells.size();
    // Rounded up: 64 cells take one row, 65 take two. An empty map still gets the room of one row.
    const unsigned rows =
        cells == 0 ? 1 : static_cast<unsigned>((cells + kPictureColumns - 1) / kPictureColumns);
    const unsigned count = panels.empty() ? 1 : static_cast<unsigned>(panels.size());
    // PanelLeft(count) is where one more panel would start; without the gap before it that is the
    // right edge of the last one. One panel gives 623 - 32 + 16 = 607, two give 1214.
    const unsigned width = PanelLeft(count) - kPanelGap + kPictureMargin;
    const unsigned legendTop = kCellsTop + rows * kCellPitch - 1 + 16;
    // The 8 taken off shortens the last legend line from 22 pixels to the 14 of a swatch. With 64
    // rows legendTop is 703 and the height 777.
    const unsigned height = legendTop + 3 * kLegendLine - 8 + kPictureMargin;

    Canvas canvas(width, height);
    std::string description;
    const unsigned glyphs = (width - 2 * kPictureMargin) / kTextAdvance;
    for (std::size_t i = 0; i < caption.size() && i < kCaptionLines; i++) {
        canvas.Text(kPictureMargin, kPictureMargin + static_cast<unsigned>(i) * kTextLine,
                    DrawableLine(caption[i], glyphs));
        // The whole line is kept here, as only the drawn one is folded and cut.
        description += (i == 0 ? "" : "\n") + caption[i];
    }
    for (std::size_t p = 0; p < maps.size(); p++) {
        const unsigned left = PanelLeft(static_cast<unsigned>(p));
        // Titles are drawn as they come, neither folded to ASCII nor cut, so they have to suit the
        // font and the panel's width.
        canvas.Text(left, kTitlesTop, panels[p].title);
        for (std::size_t i = 0; i < maps[p].cells.size(); i++) {
            // Cell 130 falls in column 2 of row 2, 18 pixels right of and below the grid's corner.
            const auto col = static_cast<unsigned>(i % kPictureColumns);
            const auto row = static_cast<unsigned>(i / kPictureColumns);
            canvas.Fill(left + col * kCellPitch, kCellsTop + row * kCellPitch, kCellPixels,
                        kCellPixels, kStateColours[static_cast<std::size_t>(maps[p].cells[i])]);
        }
    }
    // Three entries to a row: states 0 to 2 in the first, 3 and 4 in the second. The third line is
    // left for the scale.
    for (unsigned s = 0; s < kClusterStates; s++) {
        const unsigned x = kPictureMargin + (s % 3) * kLegendSlot;
        const unsigned y = legendTop + (s / 3) * kLegendLine;
        canvas.Fill(x, y, kSwatch, kSwatch, kStateColours[s]);
        canvas.Text(x + kSwatch + 6, y, StateName(static_cast<ClusterState>(s)));
    }
    const std::uint32_t perCell = maps.empty() ? 1 : maps.front().clustersPerCell;
    canvas.Text(kPictureMargin, legendTop + 2 * kLegendLine, "1 CELL = " + ClusterWord(perCell));

    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        *error = std::strerror(errno);
        return false;
    }
    PngFailure failure{};
    const std::string perCellText = std::to_string(perCell);
    const bool encoded =
        EncodePng(file, canvas, perCellText.c_str(), description.c_str(), &failure);
    // Closed before either result is looked at, so the file is never left open. Closing flushes
    // the last bytes, so a full disk may show only here.
    const bool closed = std::fclose(file) == 0;
    if (!encoded) {
        *error = failure.message;
        std::remove(path.c_str());  // no half-written picture left behind
        return false;
    }
    if (!closed) {
        *error = std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace tidyfat::cli

/*
 * Decodes a PNG in two passes over one open file. libpng's simplified API gives the size and the
 * pixels; after a rewind its classic API gives the text chunks. A failure in either pass ends in a
 * std::runtime_error that starts with the path.
 */
#include "tests/support/png_reader.h"

#include <png.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace tidyfat::testing {

Picture ReadPng(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         std::fclose);
    if (!file) throw std::runtime_error("cannot open " + path);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_stdio(&image, file.get()))
        throw std::runtime_error(path + ": " + image.message);
    image.format = PNG_FORMAT_RGB;
    Picture picture;
    picture.width = image.width;
    picture.height = image.height;
    // PNG_IMAGE_SIZE depends on the format, so the format is set first: at 3 bytes a pixel, a 10
    // by 4 picture takes 120 bytes.
    picture.rgb.resize(PNG_IMAGE_SIZE(image));
    // Row stride 0 means tightly packed rows, which Picture::At relies on.
    if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        throw std::runtime_error(path + ": " + image.message);
    }

    // The simplified reader does not hand out text chunks: read them again the
    // classic way.
    std::rewind(file.get());
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // An error in the libpng calls below jumps back here with a nonzero result.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        throw std::runtime_error(path + ": cannot read its text chunks");
    }
    png_init_io(png, file.get());
    png_read_info(png, info);
    png_textp texts = nullptr;
    int count = 0;
    png_get_text(png, info, &texts, &count);
    for (int i = 0; i < count; i++) picture.texts[texts[i].key] = texts[i].text;
    png_destroy_read_struct(&png, &info, nullptr);
    return picture;
}

}  // namespace tidyfat::testing

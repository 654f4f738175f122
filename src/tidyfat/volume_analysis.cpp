/*
 * Runs the engine's volume analysis with a name reader that passes long names, short names and
 * labels through the text conversions of name_text.
 */
#include "tidyfat/volume_analysis.h"

#include "tidyfat/name_text.h"

namespace tidyfat::cli {
namespace {

class CodePageNames : public NameReader {
  public:
    [[nodiscard]] std::string LongName(std::u16string_view name) const override {
        return Utf16ToUtf8(name);
    }
    [[nodiscard]] std::string ShortName(std::string_view name, std::string_view extension,
                                        std::uint8_t caseBits) const override {
        return ShortNameText(name, extension, caseBits);
    }
    [[nodiscard]] std::string Label(std::string_view field) const override {
        return LabelText(field);
    }
};

}  // namespace

// Clears the whole result first, place and table included, so values the caller sets before this
// call are lost.
int AnalyzeVolume(RDWRHandle handle, VolumeAnalysis* analysis) {
    *analysis = VolumeAnalysis{};
    return tidyfat::AnalyzeVolume(handle, CodePageNames{}, analysis);
}

}  // namespace tidyfat::cli

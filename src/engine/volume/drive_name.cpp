/*
 * Recognises bare drive names, one letter and a colon in either case; the floppy test runs the
 * general one first, then narrows the letter to A or B.
 */
#include <cctype>
#include <cstring>

#include "engine/support/engine_assert.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

int HasAllFloppyForm(const char* drive) {
    FTE_ASSERT(drive != nullptr);
    if (std::strlen(drive) != 2 || drive[1] != ':') return FALSE;
    // toupper needs a non-negative value, hence the unsigned char cast.
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
    return letter >= 'A' && letter <= 'Z' ? TRUE : FALSE;
}

int HasFloppyForm(const char* drive) {
    if (!HasAllFloppyForm(drive)) return FALSE;
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
    return letter == 'A' || letter == 'B' ? TRUE : FALSE;
}

}  // namespace tidyfat

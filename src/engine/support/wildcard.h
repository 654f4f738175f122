#pragma once
// Matching an entry's 8.3 name against a pattern with '*' and '?'.

namespace tidyfat {

// Matches `joker` against the 8 name bytes and the 3 extension bytes of an
// entry, split at the pattern's first dot. Without a dot only the name is
// matched; a dot at the end asks for a blank extension. Case is ignored.
[[nodiscard]] int MatchWildcard(const char* joker, const char* filename, const char* extension);
// Matches `joker` against the `partlen` bytes of `part`: '*' matches the rest,
// '?' any one byte; the bytes behind the pattern must be spaces. A pattern
// longer than the part never matches.
[[nodiscard]] int MatchFilePart(const char* joker, const char* part, int partlen);

}  // namespace tidyfat

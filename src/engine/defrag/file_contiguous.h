#pragma once
// Making one file or directory a single extent, moving nothing else unless it
// must make room: the chain goes into a stretch of as many clusters as it has
// that holds no bad or unmovable cluster (see ChooseWindow); clusters of other
// chains in that stretch are first moved to free space outside it. Every move
// is a relocation move (RelocateClusterSequence), so the volume is consistent
// after each write; a stop request is honoured between two moves. Hosts call
// it, so its declarations are those of the public header.

#include "tidyfat/engine/defrag.h"

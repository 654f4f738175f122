# find_package(tidyfat) for a host program: the target tidyfat::engine, the
# engine library with the public header <tidyfat/engine.h>.
include("${CMAKE_CURRENT_LIST_DIR}/tidyfatTargets.cmake")

# Read after project() in every build that uses mingw-w64.cmake: only static libraries are found.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

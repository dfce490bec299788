// The unit that carries the test binaries' precompiled header (cmake/zyl.cmake).

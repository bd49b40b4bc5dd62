// The translation unit that the precompiled headers are built for; the
// other targets reuse them (cmake/Zelvo.cmake, ZELVO_PCH).

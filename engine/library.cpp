// The shared library TarnixVantLibOld: all of its code comes from the engine's
// layer archives, linked whole; exports.map keeps the four exports of
// engine/include/tarnix_core.h visible and hides everything else.

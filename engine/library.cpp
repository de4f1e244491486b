// The shared library TarnixVantLibOld: all of its code comes from the
// tarnix_engine archive, linked whole.

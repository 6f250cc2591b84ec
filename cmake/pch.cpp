// The translation unit the libraries' shared precompiled header is built with.

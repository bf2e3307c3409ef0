// The fake engine fixture; written with the engine client library.

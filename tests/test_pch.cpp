// The translation unit that makes the tests' precompiled header
// (tests/test_pch.h); it holds no code of its own.

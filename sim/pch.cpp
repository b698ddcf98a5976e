// The translation unit that makes labsim's precompiled header (sim/pch.h);
// it holds no code of its own.

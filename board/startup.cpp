// Entry of every lab image: set the stack, call main, park if it returns.
//
// startup is naked and alone in .start_section (the linker script puts that
// section first). It touches no stack before SP holds 0x2001C000, the top of
// the stack room just below the vector table; the constant lives in the
// routine's own literal pool.
extern "C" int main();

extern "C" [[gnu::naked, gnu::used, gnu::section(".start_section")]] void startup() {
  asm volatile(
      "ldr r0, 1f\n"
      "mov sp, r0\n"
      "bl main\n"
      "2: b 2b\n"
      ".balign 4\n"
      "1: .word 0x2001C000\n");
}

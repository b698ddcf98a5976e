// The four display call functions, each exactly SVC #n then BX LR: no stack,
// no register moved, so r0/r1 still hold x/y when the service reads them.
// Each operation is one body carrying all of its names; each body has its
// own section so an image keeps only the operations it calls.
#include "board/display.h"

#define LAB_NAME(name)               \
  ".global " #name "\n"              \
  ".thumb_func\n"                    \
  ".type " #name ", %function\n" #name ":\n"

#define LAB_SIZE(name) ".size " #name ", . - " #name "\n"

#define LAB_SECTION(name) ".pushsection .text." #name ",\"ax\",%progbits\n.balign 2\n"

asm(LAB_SECTION(graphic_initalize)
    LAB_NAME(graphic_initalize)
    "svc #0xF0\n"
    "bx lr\n"
    LAB_SIZE(graphic_initalize)
    ".popsection\n");

asm(LAB_SECTION(graphic_clear_screen)
    LAB_NAME(graphic_clear_screen)
    LAB_NAME(graphic_clearScreen)
    "svc #0xF1\n"
    "bx lr\n"
    LAB_SIZE(graphic_clear_screen)
    LAB_SIZE(graphic_clearScreen)
    ".popsection\n");

asm(LAB_SECTION(graphic_pixel_set)
    LAB_NAME(graphic_pixel_set)
    LAB_NAME(pixelset)
    "svc #0xF2\n"
    "bx lr\n"
    LAB_SIZE(graphic_pixel_set)
    LAB_SIZE(pixelset)
    ".popsection\n");

asm(LAB_SECTION(graphic_pixel_clear)
    LAB_NAME(graphic_pixel_clear)
    LAB_NAME(pixelclear)
    "svc #0xF3\n"
    "bx lr\n"
    LAB_SIZE(graphic_pixel_clear)
    LAB_SIZE(pixelclear)
    ".popsection\n");

extern "C" void pixel(int x, int y, int set) {
  if (set != 0) {
    pixelset(x, y);
  } else {
    pixelclear(x, y);
  }
}

/* Every lab image runs from SRAM: code, constants and data from 0x20000000,
   startup's section first. The 4 KiB below 0x2001C000 are the stack's room
   and 0x2001C000 up is the vector table of the execution environment, so the
   image must end below 0x2001B000. Images carry no start-up copy loop and no
   constructors: the environment loads initialised data in place. */
ENTRY(startup)

MEMORY
{
  SRAM (rwx) : ORIGIN = 0x20000000, LENGTH = 0x1B000
}

__stack_room_start = 0x2001B000;
__stack_top = 0x2001C000;

SECTIONS
{
  /* An output section of its own, so the image shows startup alone in it. */
  .start_section :
  {
    __image_start = .;
    KEEP(*(.start_section))
  } > SRAM

  .text :
  {
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > SRAM

  .ARM.exidx :
  {
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
  } > SRAM

  .data :
  {
    . = ALIGN(4);
    *(.data .data.*)
    /* Any constructor, initialiser or destructor table lands here and fails the link. */
    __ctors_start = .;
    KEEP(*(.init_array .init_array.*))
    KEEP(*(.preinit_array .preinit_array.*))
    KEEP(*(.ctors .ctors.*))
    KEEP(*(.fini_array .fini_array.*))
    KEEP(*(.dtors .dtors.*))
    __ctors_end = .;
    . = ALIGN(4);
  } > SRAM

  .bss :
  {
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
  } > SRAM

  __image_end = .;
}

ASSERT(__image_start == 0x20000000, "lab image must start at 0x20000000")
ASSERT(startup == __image_start, "startup must be the first code of the image")
ASSERT(__image_end <= __stack_room_start, "lab image reaches into the stack room below 0x2001C000")
ASSERT(__ctors_end == __ctors_start, "lab image needs static constructors; make every global constant-initialised")

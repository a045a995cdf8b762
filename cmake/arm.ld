/* Link script of the 32-bit ARM image, a static PIE that scripts/elf2efi.py
   turns into the PE file, laid out as cmake/riscv64.ld lays out the RISC-V
   one: code with the read-only data after it, the writable data apart, and
   shim's .sbat data alone, from one page in. The relative relocations are
   REL entries (.rel.dyn, their addends in place) in no loadable segment. */
ENTRY(ApplicationEntry)
PHDRS {
  text PT_LOAD FLAGS(5);   /* read, execute */
  data PT_LOAD FLAGS(6);   /* read, write */
  sbat PT_LOAD FLAGS(4);   /* read */
  unloaded PT_NULL;
}
SECTIONS {
  . = 0x1000;
  .text : { *(.text .text.*) } :text
  .rodata : { *(.rodata .rodata.*) *(.data.rel.ro .data.rel.ro.*) } :text
  . = ALIGN(0x1000);
  .data : { *(.data .data.*) *(.got .got.plt) *(.bss .bss.* COMMON) } :data
  . = ALIGN(0x1000);
  .sbat : { KEEP(*(.sbat)) } :sbat
  . = ALIGN(0x1000);
  .dynamic : { *(.dynamic) } :unloaded
  .dynsym : { *(.dynsym) } :unloaded
  .dynstr : { *(.dynstr) } :unloaded
  .hash : { *(.hash) } :unloaded
  .gnu.hash : { *(.gnu.hash) } :unloaded
  .rel.dyn : { *(.rel.dyn) } :unloaded
  /DISCARD/ : { *(.comment) *(.ARM.attributes) *(.ARM.exidx*) *(.ARM.extab*) *(.note.GNU-stack) *(.eh_frame) }
}

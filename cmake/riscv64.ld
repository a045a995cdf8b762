/* Link script of the RISC-V 64 image, a static PIE that scripts/elf2efi.py
   turns into the PE file. Each loadable segment becomes one PE section, so
   the segments are laid out as the PE sections of the other images are:
   code with the read-only data after it (as lld-link's /merge:.rdata=.text),
   the writable data apart from it, and shim's .sbat data alone. The link
   starts one page in, where the PE headers go, so an address in the ELF is
   the same offset in the loaded PE image. What only an ELF loader reads (the
   dynamic section, symbol tables, the relocations that .reloc is made from)
   is in no loadable segment, so none of it reaches the image. */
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
  .rodata : { *(.rodata .rodata.* .srodata .srodata.*) *(.data.rel.ro .data.rel.ro.*) } :text
  . = ALIGN(0x1000);
  .data : { *(.data .data.* .sdata .sdata.*) *(.got .got.plt) *(.sbss .sbss.* .bss .bss.* COMMON) } :data
  . = ALIGN(0x1000);
  .sbat : { KEEP(*(.sbat)) } :sbat
  . = ALIGN(0x1000);
  .dynamic : { *(.dynamic) } :unloaded
  .dynsym : { *(.dynsym) } :unloaded
  .dynstr : { *(.dynstr) } :unloaded
  .hash : { *(.hash) } :unloaded
  .gnu.hash : { *(.gnu.hash) } :unloaded
  .rela.dyn : { *(.rela.dyn) } :unloaded
  /DISCARD/ : { *(.comment) *(.riscv.attributes) *(.note.GNU-stack) *(.eh_frame) }
}

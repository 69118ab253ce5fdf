// Source of boot code embedded as bytes in the media library; not built.
.intel_syntax noprefix
.code16
.org 0
start:
  cli
  xor ax, ax
  mov ss, ax
  mov sp, 0x7c00
  mov ds, ax
  mov es, ax
  sti
  cld
  mov si, 0x7c00
  mov di, 0x0600
  mov cx, 256
  rep movsw
  ljmp 0, offset reloc + 0x600
reloc:
  mov si, 0x500
  mov word ptr [si], 0x0010
  mov word ptr [si+2], 1
  mov word ptr [si+4], 0x7c00
  mov word ptr [si+6], 0
  mov eax, dword ptr [0x600+426]
  mov dword ptr [si+8], eax
  xor eax, eax
  mov dword ptr [si+12], eax
  mov ah, 0x42
  int 0x13
  jc fail
  cmp word ptr [0x7dfe], 0xaa55
  jne fail
  mov si, 0x600+446
  ljmp 0, 0x7c00
fail:
  int 0x18
  hlt

// Source of boot code embedded as bytes in the media library; not built.
.intel_syntax noprefix
.code16
start:
  cli
  xor ax, ax
  mov ds, ax
  mov ss, ax
  mov sp, 0x7c00
  sti
  mov si, 0x7c64
next:
  lodsb
  test al, al
  jz done
  mov ah, 0x0e
  mov bx, 7
  int 0x10
  jmp next
done:
  int 0x18
  hlt

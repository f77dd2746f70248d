; Master boot record loader.
;
; The BIOS loads this sector to 0000:7C00h and jumps to it with the boot
; drive in DL.  The loader moves itself out of the way to 0000:0600h, finds
; the one active entry of the partition table, loads that partition's first
; sector to 0000:7C00h and jumps to it with DS:SI pointing at the entry and
; DL still holding the boot drive, as partition boot sectors expect.
;
; Failures:
;   a boot flag other than 00h or 80h, or two active entries
;                                     -> "Invalid partition table"
;   the sector cannot be read after five attempts
;                                     -> "Error loading operating system"
;   the sector read does not end with 55h AAh
;                                     -> "Missing operating system"
;   no active entry at all            -> INT 18h, the BIOS's "no boot disk"
;
; Only the 446 bytes of boot code are assembled; the partition table and
; the signature belong to the sector it is copied into.

        bits 16
        org 0x0600

LOAD_ADDRESS    equ 0x7C00
TABLE           equ 0x07BE          ; the relocated partition table
ENTRY_SIZE      equ 16
ATTEMPTS        equ 5

start:
        cli
        xor ax, ax
        mov ss, ax
        mov sp, LOAD_ADDRESS
        mov ds, ax
        mov es, ax
        sti
        cld
        mov si, LOAD_ADDRESS
        mov di, 0x0600
        mov cx, 256
        rep movsw
        jmp 0x0000:relocated

relocated:
        mov [boot_drive], dl

        ; Find the active entry; every other entry must be inactive.
        mov si, TABLE
        mov cx, 4
.find:
        mov al, [si]
        cmp al, 0x80
        je .found
        test al, al
        jnz invalid_table
        add si, ENTRY_SIZE
        loop .find
        int 0x18                    ; no active entry: not a boot disk
        jmp halt

.found:
        mov bp, si                  ; the active entry
.rest:
        add si, ENTRY_SIZE
        dec cx
        jz load
        cmp byte [si], 0
        jne invalid_table
        jmp .rest

load:
        mov di, ATTEMPTS
.attempt:
        mov bx, LOAD_ADDRESS
        mov dh, [bp + 1]            ; start head
        mov cx, [bp + 2]            ; start sector and cylinder
        mov dl, [boot_drive]
        mov ax, 0x0201              ; read one sector
        int 0x13
        jnc .loaded
        xor ax, ax                  ; reset the disk and try again
        mov dl, [boot_drive]
        int 0x13
        dec di
        jnz .attempt
        mov si, error_loading
        jmp show

.loaded:
        cmp word [LOAD_ADDRESS + 510], 0xAA55
        jne missing_system
        mov si, bp
        mov dl, [boot_drive]
        jmp 0x0000:LOAD_ADDRESS

invalid_table:
        mov si, invalid_partition_table
        jmp show

missing_system:
        mov si, missing_operating_system

; Writes the text at SI with the BIOS teletype function and stops.
show:
        lodsb
        test al, al
        jz halt
        mov ah, 0x0E
        mov bx, 0x0007
        int 0x10
        jmp show

halt:
        hlt
        jmp halt

invalid_partition_table:    db "Invalid partition table", 0
error_loading:              db "Error loading operating system", 0
missing_operating_system:   db "Missing operating system", 0
boot_drive:                 db 0x80

        times 446 - ($ - $$) db 0

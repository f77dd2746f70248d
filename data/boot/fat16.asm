; The boot sectors of FAT12 and FAT16 volumes, three of them one after the
; other: the Windows 95 style sector in its two variants, then the DOS 5
; style sector.
;
;   sector 0  Windows 95, variant A: jump EBh 3Ch 90h to the code at 3Eh,
;             mark 7Fh 01h 00h at 1EEh, the last 11 bytes of code at 1F1h
;   sector 1  Windows 95, variant B: jump EBh 3Eh 90h to the code at 40h
;             (the word at 3Eh is not code), mark 80h 01h 00h
;             at 1EEh, "WINBOOT SYS" at 1F1h
;   sector 2  DOS 5: jump EBh 3Ch 90h to the code at 3Eh, the code up to
;             1E5h, "IO      SYS" at 1E6h, "MSDOS   SYS" at 1F1h
;
; The program copies only the code areas into a rebuilt boot sector and
; writes the BPB, names and marks itself; they are assembled here as well
; so that each sector is a complete, bootable image.
;
; Each sector looks for IO.SYS in the root directory (variant B also for
; WINBOOT.SYS) and loads the file's first 28 KB (56 sectors at most) at
; 0070:0000.  As the system transfer lays it down, the system file is
; taken to be contiguous, so no FAT is read and the same code serves FAT12
; and FAT16.  The file is entered at 0070:0000 with DL = the boot drive
; and DS:SI pointing at the BPB.  Without the file, or when a read fails,
; the sector prints its messages, waits for a key and asks the BIOS to boot
; again (INT 19h).  Disk reads are cylinder/head/sector requests built from
; the BPB's geometry, as the partition types of these volumes (01h, 04h,
; 06h) promise.

bits 16
cpu 386

BPB_SECTORS_PER_CLUSTER equ 0x0D
BPB_RESERVED_SECTORS    equ 0x0E
BPB_FAT_COUNT           equ 0x10
BPB_ROOT_ENTRIES        equ 0x11
BPB_FAT_SIZE            equ 0x16
BPB_SECTORS_PER_TRACK   equ 0x18
BPB_HEADS               equ 0x1A
BPB_HIDDEN_SECTORS      equ 0x1C
BPB_DRIVE_NUMBER        equ 0x24

LOAD_SEGMENT equ 0x0070
LOAD_LIMIT   equ 56              ; sectors: 0070:0000 up to 0000:7700
DIR_BUFFER   equ 0x7E00

WIN95_A equ 1
WIN95_B equ 2
DOS5    equ 3

%macro BOOT_SECTOR 1
%if %1 == WIN95_B
    jmp short %%entry               ; EBh 3Eh
    nop
    times 0x3E - ($ - $$) db 0      ; OEM name and BPB, written by the program
    dw 0                            ; never executed: the entry is 40h
%else
    jmp short %%entry               ; EBh 3Ch
    nop
    times 0x3E - ($ - $$) db 0
%endif

%%entry:
    cli
    xor ax, ax
    mov ss, ax
    mov sp, 0x7C00
    mov bp, sp
    mov ds, ax
    mov es, ax
    sti
    cld
    mov [bp + BPB_DRIVE_NUMBER], dl

    mov si, %%io_name
    call %%find_file
%if %1 == WIN95_B
    jnc %%load_file
    mov si, %%winboot_name
    call %%find_file
%endif
    jc %%invalid_disk

; DI = the file's directory entry.
%%load_file:
    movzx eax, word [di + 0x1A]
    sub eax, 2
    jb %%invalid_disk
    movzx edx, byte [bp + BPB_SECTORS_PER_CLUSTER]
    mul edx
    add eax, [%%data_start]
    mov ecx, [di + 0x1C]
    add ecx, 511
    shr ecx, 9
    jz %%invalid_disk
    cmp ecx, LOAD_LIMIT
    jbe %%load_start
    mov cx, LOAD_LIMIT
%%load_start:
    push word LOAD_SEGMENT
    pop es
    xor bx, bx
%%load_sector:
    call %%read_sector
    jc %%disk_error
    inc eax
    add bx, 512
    loop %%load_sector
%if %1 == WIN95_A
    jmp %%enter
%else
%%enter:
    mov dl, [bp + BPB_DRIVE_NUMBER]
    lea si, [bp + 0x0B]
    jmp LOAD_SEGMENT:0
%endif

; Looks for the 11-byte name at DS:SI in the root directory.  Found: carry
; clear and DI at the entry; the data area's first sector is kept.  Not
; found: carry set.
%%find_file:
    movzx eax, byte [bp + BPB_FAT_COUNT]
    movzx edx, word [bp + BPB_FAT_SIZE]
    mul edx
    movzx edx, word [bp + BPB_RESERVED_SECTORS]
    add eax, edx                    ; the root directory's first sector
    movzx ecx, word [bp + BPB_ROOT_ENTRIES]
    add cx, 15
    shr cx, 4                       ; its sectors
    lea edx, [eax + ecx]
    mov [%%data_start], edx
%%next_sector:
    jcxz %%absent
    mov bx, DIR_BUFFER
    call %%read_sector
    jc %%disk_error
    mov di, bx
%%next_entry:
    cmp byte [di], 0                ; the end of the directory
    je %%absent
    test byte [di + 11], 0x18       ; labels, directories, long names
    jnz %%skip_entry
    pusha
    mov cx, 11
    repe cmpsb
    popa
    je %%found
%%skip_entry:
    add di, 32
    cmp di, DIR_BUFFER + 512
    jb %%next_entry
    inc eax
    dec cx
    jmp short %%next_sector
%%found:
    ret                             ; carry clear after an equal compare
%%absent:
    stc
    ret

; Reads one sector: EAX = sector number within the volume, ES:BX = buffer.
; Every register is kept; the carry flag is set when the read failed or the
; sector cannot be addressed.
%%read_sector:
    pushad
    add eax, [bp + BPB_HIDDEN_SECTORS]
    movzx ecx, word [bp + BPB_SECTORS_PER_TRACK]
    jecxz %%read_failed
    xor edx, edx
    div ecx                         ; EAX = track, DX = sector - 1
    inc dx
    mov cl, dl
    movzx esi, word [bp + BPB_HEADS]
    test si, si
    jz %%read_failed
    xor edx, edx
    div esi                         ; EAX = cylinder, DX = head
    cmp eax, 1023
    ja %%read_failed
    mov ch, al
    shl ah, 6
    or cl, ah
    mov dh, dl
    mov dl, [bp + BPB_DRIVE_NUMBER]
    mov ax, 0x0201
    int 0x13
    jmp short %%read_done
%%read_failed:
    stc
%%read_done:
    popad
    ret

%if %1 == DOS5
%%disk_error:
%%invalid_disk:
    mov si, %%no_system_text
%else
%%disk_error:
    mov si, %%disk_error_text
    jmp short %%fail
%%invalid_disk:
    mov si, %%invalid_disk_text
%%fail:
    call %%print
    mov si, %%replace_disk_text
%endif
    call %%print
    xor ax, ax
    int 0x16
    int 0x19

; Writes the zero-terminated text at DS:SI with the BIOS teletype.
%%print:
    lodsb
    test al, al
    jz %%print_end
    mov ah, 0x0E
    mov bx, 7
    int 0x10
    jmp short %%print
%%print_end:
    ret

%if %1 == DOS5
%%no_system_text:
    db 13, 10, "Non-System disk or disk error", 13, 10
    db "Replace and press any key when ready", 13, 10, 0
%else
%%invalid_disk_text: db 13, 10, "Invalid system disk", 0
%%disk_error_text:   db 13, 10, "Disk I/O error", 0
%%replace_disk_text: db 13, 10, "Replace the disk, and then press any key", 13, 10, 0
%endif
%%data_start: dd 0

%if %1 == DOS5
    times 0x1E6 - ($ - $$) db 0
%%io_name:    db "IO      SYS"
              db "MSDOS   SYS"
%else
    times 0x1D8 - ($ - $$) db 0
%%io_name:    db "IO      SYS"
              db "MSDOS   SYS"
%if %1 == WIN95_A
              db 0x7F, 0x01, 0x00
; The last instructions, in the place of the third file name.
%%enter:
    mov dl, [bp + BPB_DRIVE_NUMBER]
    lea si, [bp + 0x0B]
    jmp LOAD_SEGMENT:0
%else
              db 0x80, 0x01, 0x00
%%winboot_name: db "WINBOOT SYS"
%endif
%endif
    times 0x1FC - ($ - $$) db 0
    dw 0, 0xAA55
%endmacro

section win95a start=0x000 vstart=0x7C00
BOOT_SECTOR WIN95_A
section win95b start=0x200 vstart=0x7C00
BOOT_SECTOR WIN95_B
section dos5 start=0x400 vstart=0x7C00
BOOT_SECTOR DOS5

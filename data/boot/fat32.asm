; The FAT32 boot record: three sectors, the boot sector, the information
; sector and the sector that carries the second half of the loader.
;
; The program copies only the code areas of this record into a rebuilt boot
; record (sector 0 from 5Ah to 1D7h, sector 2 from 400h to 5FBh); the BPB,
; the file names, the marks and the signatures are written by the program
; itself.  They are assembled here too so that the record is a complete,
; bootable image and so that the code's references to them are checked.
;
; The BIOS loads sector 0 at 0000:7C00.  Its code reads sector 2 of the
; volume to 0000:8000 (the address it has in this record) and goes on
; there: the root directory's cluster chain is searched for IO.SYS, then
; for WINBOOT.SYS, and the file's first 28 KB (56 sectors at most) are
; loaded at 0070:0000 by following its cluster chain.  The file is entered
; at 0070:0000 with DL = the boot drive and DS:SI pointing at the BPB.
; Without a system file the boot sector says "Invalid system disk"; a
; failed read says "Disk I/O error".  Both then wait for a key and ask the
; BIOS to boot again (INT 19h).
;
; Disk reads use the BIOS's LBA extensions when the drive offers them and
; cylinder/head/sector requests from the BPB's geometry otherwise.

bits 16
cpu 386
org 0x7C00

BPB_SECTORS_PER_CLUSTER equ 0x0D
BPB_RESERVED_SECTORS    equ 0x0E
BPB_FAT_COUNT           equ 0x10
BPB_SECTORS_PER_TRACK   equ 0x18
BPB_HEADS               equ 0x1A
BPB_HIDDEN_SECTORS      equ 0x1C
BPB_FAT_SIZE            equ 0x24
BPB_ROOT_CLUSTER        equ 0x2C
BPB_DRIVE_NUMBER        equ 0x40

LOAD_SEGMENT   equ 0x0070
LOAD_LIMIT     equ 56          ; sectors: 0070:0000 up to 0000:7700
LOADER_ADDRESS equ 0x8000      ; sector 2 of the record
DIR_BUFFER     equ 0x8200
FAT_BUFFER     equ 0x8400
END_OF_CHAIN   equ 0x0FFFFFF7  ; bad-cluster mark and above end a chain
ROOT_CLUSTER_LIMIT equ 0xFFFF  ; a root chain that loops is given up

; ---------------------------------------------------------------- sector 0

    jmp short start
    nop
    times 0x5A - ($ - $$) db 0      ; OEM name and BPB, written by the program

start:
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

    ; Use the LBA extensions when the drive has them, so that a volume
    ; beyond cylinder 1023 still boots.
    mov ah, 0x41
    mov bx, 0x55AA
    int 0x13
    jc .read_loader
    cmp bx, 0xAA55
    jne .read_loader
    test cl, 1
    jz .read_loader
    inc byte [use_extensions]

.read_loader:
    mov eax, 2
    mov bx, LOADER_ADDRESS
    call read_sector
    jc disk_error
    cmp word [LOADER_ADDRESS + 0x1FE], 0xAA55
    jne invalid_disk
    jmp loader

; Reads one sector: EAX = sector number within the volume, ES:BX = buffer.
; Every register is kept; the carry flag is set when the read failed or the
; sector cannot be addressed.
read_sector:
    pushad
    add eax, [bp + BPB_HIDDEN_SECTORS]
    mov dl, [bp + BPB_DRIVE_NUMBER]
    cmp byte [use_extensions], 0
    je .chs
    mov di, sp
    push dword 0
    push eax
    push es
    push bx
    push word 1
    push word 16
    mov si, sp
    mov ah, 0x42
    int 0x13
    mov sp, di
    jmp short .done
.chs:
    movzx ecx, word [bp + BPB_SECTORS_PER_TRACK]
    jecxz .fail
    xor edx, edx
    div ecx                         ; EAX = track, DX = sector - 1
    inc dx
    mov cl, dl
    movzx esi, word [bp + BPB_HEADS]
    test si, si
    jz .fail
    xor edx, edx
    div esi                         ; EAX = cylinder, DX = head
    cmp eax, 1023
    ja .fail
    mov ch, al
    shl ah, 6
    or cl, ah
    mov dh, dl
    mov dl, [bp + BPB_DRIVE_NUMBER]
    mov ax, 0x0201
    int 0x13
    jmp short .done
.fail:
    stc
.done:
    popad
    ret

disk_error:
    mov si, disk_error_text
    jmp short fail
invalid_disk:
    mov si, invalid_disk_text
fail:
    call print
    mov si, replace_disk_text
    call print
    xor ax, ax
    int 0x16
    int 0x19

; Writes the zero-terminated text at DS:SI with the BIOS teletype.
print:
    lodsb
    test al, al
    jz .end
    mov ah, 0x0E
    mov bx, 7
    int 0x10
    jmp short print
.end:
    ret

invalid_disk_text: db 13, 10, "Invalid system disk", 0
disk_error_text:   db 13, 10, "Disk I/O error", 0
replace_disk_text: db 13, 10, "Replace the disk, and then press any key", 13, 10, 0
use_extensions:    db 0

    times 0x1D8 - ($ - $$) db 0
io_name:      db "IO      SYS"
msdos_name:   db "MSDOS   SYS"
              db 0x7E, 0x01, 0x00
winboot_name: db "WINBOOT SYS"
              dw 0, 0xAA55

; ---------------------------------------------------------------- sector 1
; The information sector: the program writes its counters.

    db "RRaA"
    times 0x3E4 - ($ - $$) db 0
    db "rrAa"
    dd 0xFFFFFFFF, 0xFFFFFFFF
    times 0x3FC - ($ - $$) db 0
    dw 0, 0xAA55

; ---------------------------------------------------------------- sector 2

loader:
    cmp byte [bp + BPB_SECTORS_PER_CLUSTER], 0
    je invalid_disk
    movzx eax, word [bp + BPB_RESERVED_SECTORS]
    mov [fat_start], eax
    movzx ecx, byte [bp + BPB_FAT_COUNT]
    mov eax, [bp + BPB_FAT_SIZE]
    mul ecx
    add eax, [fat_start]
    mov [data_start], eax

    mov si, io_name
    call find_file
    jnc load_file
    mov si, winboot_name
    call find_file
    jc invalid_disk

; EAX = the file's first cluster, ECX = its size in bytes.
load_file:
    add ecx, 511
    shr ecx, 9
    jz invalid_disk
    cmp ecx, LOAD_LIMIT
    jbe .start
    mov cx, LOAD_LIMIT
.start:
    push word LOAD_SEGMENT
    pop es
    xor bx, bx
.cluster:
    call check_cluster
    jc invalid_disk
    push eax
    call cluster_to_sector
    movzx si, byte [bp + BPB_SECTORS_PER_CLUSTER]
.sector:
    call read_sector
    jc disk_error
    add bx, 512
    dec cx
    jz .enter
    inc eax
    dec si
    jnz .sector
    pop eax
    call next_cluster
    jmp short .cluster
.enter:
    mov dl, [bp + BPB_DRIVE_NUMBER]
    lea si, [bp + 0x0B]
    jmp LOAD_SEGMENT:0

; Looks for the 11-byte name at DS:SI among the files of the root
; directory.  Found: carry clear, EAX = first cluster, ECX = size.  Not
; found: carry set.  A failed read ends the boot with "Disk I/O error".
find_file:
    mov eax, [bp + BPB_ROOT_CLUSTER]
    mov word [clusters_left], ROOT_CLUSTER_LIMIT
.cluster:
    call check_cluster
    jc .absent
    dec word [clusters_left]
    jz .absent
    push eax
    call cluster_to_sector
    movzx cx, byte [bp + BPB_SECTORS_PER_CLUSTER]
.sector:
    mov bx, DIR_BUFFER
    call read_sector
    jc disk_error
    mov di, bx
.entry:
    cmp byte [di], 0                ; the end of the directory
    je .absent_in_cluster
    test byte [di + 11], 0x18       ; labels, directories, long names
    jnz .next
    pusha
    mov cx, 11
    repe cmpsb
    popa
    je .found
.next:
    add di, 32
    cmp di, DIR_BUFFER + 512
    jb .entry
    inc eax
    loop .sector
    pop eax
    call next_cluster
    jmp short .cluster
.found:
    pop eax
    mov ax, [di + 0x14]
    shl eax, 16
    mov ax, [di + 0x1A]
    mov ecx, [di + 0x1C]
    clc
    ret
.absent_in_cluster:
    pop eax
.absent:
    stc
    ret

; Carry set when EAX is not the number of a data cluster.
check_cluster:
    cmp eax, 2
    jb .no
    cmp eax, END_OF_CHAIN
    cmc
    ret
.no:
    stc
    ret

; EAX = the first sector of cluster EAX.  EDX is changed.
cluster_to_sector:
    sub eax, 2
    movzx edx, byte [bp + BPB_SECTORS_PER_CLUSTER]
    mul edx
    add eax, [data_start]
    ret

; EAX = the FAT entry of cluster EAX, without its upper four bits.  The
; last FAT sector read stays in its buffer.
next_cluster:
    push bx
    push es
    push eax
    shr eax, 7
    add eax, [fat_start]
    cmp eax, [fat_sector]
    je .cached
    mov [fat_sector], eax
    push word 0
    pop es
    mov bx, FAT_BUFFER
    call read_sector
    jc disk_error
.cached:
    pop eax
    and eax, 127
    shl ax, 2
    mov bx, ax
    mov eax, [bx + FAT_BUFFER]
    and eax, 0x0FFFFFFF
    pop es
    pop bx
    ret

fat_start:     dd 0
data_start:    dd 0
fat_sector:    dd 0xFFFFFFFF
clusters_left: dw 0

    times 0x5FC - ($ - $$) db 0
    dw 0, 0xAA55

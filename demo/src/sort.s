; Bubble sort of a 32-byte table copied into RAM, then the sorted values
; are printed as hexadecimal on the name table.
        * = $c000
#include "runtime.inc"

table = $0300
LEN   = 32

main:
        jsr copy_table
        jsr bubble_sort
        jsr verify_sorted
        sta tmp1
        lda #$20
        ldx #$42
        jsr set_ppu_addr
        ldx #$00
print_loop:
        lda table,x
        stx cnt
        jsr put_hex
        lda #$20
        sta PPUDATA
        ldx cnt
        inx
        cpx #LEN
        bne print_loop
        lda tmp1
        jsr put_hex
forever:
        jsr wait_vblank
        jmp forever

; Copies the unsorted values from ROM to RAM.
copy_table:
        ldx #LEN-1
ct_loop:
        lda unsorted,x
        sta table,x
        dex
        bpl ct_loop
        rts

; Classic bubble sort, repeat passes until no pair was swapped.
bubble_sort:
bs_pass:
        lda #$00
        sta tmp0            ; swapped flag
        ldx #$00
bs_inner:
        lda table,x
        cmp table+1,x
        bcc bs_noswap
        beq bs_noswap
        jsr swap_pair
        lda #$01
        sta tmp0
bs_noswap:
        inx
        cpx #LEN-1
        bne bs_inner
        lda tmp0
        bne bs_pass
        rts

; Swaps table[x] and table[x+1].
swap_pair:
        lda table,x
        pha
        lda table+1,x
        sta table,x
        pla
        sta table+1,x
        rts

; Returns A=1 when the table is in ascending order, else A=0.
verify_sorted:
        ldx #$00
vs_loop:
        lda table+1,x
        cmp table,x
        bcc vs_bad
        inx
        cpx #LEN-1
        bne vs_loop
        lda #$01
        rts
vs_bad:
        lda #$00
        rts

unsorted:
        .byt $5a, $03, $e7, $21, $9c, $44, $10, $f0
        .byt $7b, $33, $08, $c2, $66, $1d, $a5, $88
        .byt $02, $bf, $71, $4e, $d9, $2c, $95, $60
        .byt $13, $ee, $37, $81, $0b, $c8, $56, $aa
#include "vectors.inc"

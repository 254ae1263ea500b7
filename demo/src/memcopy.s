; Memory routines, fill, copy with 16-bit pointers, compare and search,
; exercised on RAM buffers.
        * = $c000
#include "runtime.inc"

src  = $50
dst  = $52
len  = $54
key  = $56
found = $57

main:
        lda #$a5
        ldx #$03
        jsr fill_page
        lda #<pattern
        sta src
        lda #>pattern
        sta src+1
        lda #$00
        sta dst
        lda #$04
        sta dst+1
        lda #PATLEN
        sta len
        jsr copy_bytes
        jsr compare_bytes
        sta found
        lda #$42
        sta key
        jsr search_byte
        lda #$20
        ldx #$66
        jsr set_ppu_addr
        lda found
        jsr put_hex
        tya
        jsr put_hex
loop:
        jsr wait_vblank
        jmp loop

; Fills page X with the value A.
fill_page:
        stx ptr+1
        ldy #$00
        sty ptr
fp_loop:
        sta (ptr),y
        iny
        bne fp_loop
        rts

; Copies len bytes from (src) to (dst).
copy_bytes:
        ldy #$00
cb_loop:
        cpy len
        beq cb_done
        lda (src),y
        sta (dst),y
        iny
        jmp cb_loop
cb_done:
        rts

; A = 0 when (src) and (dst) hold the same len bytes, else 1.
compare_bytes:
        ldy #$00
cmp_loop:
        cpy len
        beq cmp_same
        lda (src),y
        cmp (dst),y
        bne cmp_diff
        iny
        bne cmp_loop
cmp_same:
        lda #$00
        rts
cmp_diff:
        lda #$01
        rts

; Y = index of key in (dst), or $ff.
search_byte:
        ldy #$00
sb_loop:
        cpy len
        beq sb_none
        lda (dst),y
        cmp key
        beq sb_found
        iny
        jmp sb_loop
sb_none:
        ldy #$ff
sb_found:
        rts

PATLEN = 40
pattern:
        .byt $10, $20, $30, $40, $42, $44, $46, $48
        .byt $50, $58, $60, $68, $70, $78, $80, $88
        .byt $01, $02, $04, $08, $10, $20, $40, $80
        .byt $fe, $fd, $fb, $f7, $ef, $df, $bf, $7f
        .byt $c3, $3c, $c3, $3c, $5a, $a5, $5a, $a5
#include "vectors.inc"

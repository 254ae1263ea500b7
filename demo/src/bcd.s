; A score counter in packed BCD, addition with decimal carries, a
; conversion from binary to BCD by repeated subtraction and a display
; routine that skips leading zeros.
        * = $c000
#include "runtime.inc"

score = $80         ; 3 bytes, least significant first
addv  = $83         ; 3 bytes
bin   = $86
bcd_h = $87
bcd_l = $88
lead  = $89

main:
        lda #$00
        sta score
        sta score+1
        sta score+2
        ldx #$00
add_loop:
        lda points,x
        sta addv
        lda points+1,x
        sta addv+1
        lda #$00
        sta addv+2
        stx cnt
        jsr bcd_add
        jsr show_score
        jsr wait_vblank
        ldx cnt
        inx
        inx
        cpx #POINTS_LEN
        bne add_loop
        lda #231
        sta bin
        jsr bin_to_bcd
        jmp main

; score += addv, three BCD bytes.
bcd_add:
        sed
        clc
        ldx #$00
ba_loop:
        lda score,x
        adc addv,x
        sta score,x
        inx
        cpx #$03
        bne ba_loop
        cld
        rts

; Converts bin (0-255) into bcd_h (hundreds) and bcd_l (tens, units).
bin_to_bcd:
        lda #$00
        sta bcd_h
        sta bcd_l
        lda bin
bb_hundreds:
        cmp #100
        bcc bb_tens
        sbc #100
        inc bcd_h
        jmp bb_hundreds
bb_tens:
        ldx #$00
bb_tens_loop:
        cmp #10
        bcc bb_units
        sbc #10
        inx
        jmp bb_tens_loop
bb_units:
        sta tmp0
        txa
        asl
        asl
        asl
        asl
        ora tmp0
        sta bcd_l
        rts

; Prints the six digits of score, blanking leading zeros.
show_score:
        lda #$20
        ldx #$4a
        jsr set_ppu_addr
        lda #$00
        sta lead
        ldx #$02
ss_loop:
        lda score,x
        lsr
        lsr
        lsr
        lsr
        jsr digit
        lda score,x
        and #$0f
        jsr digit
        dex
        bpl ss_loop
        rts

digit:
        bne dg_show
        ldy lead
        bne dg_show
        lda #' '
        sta PPUDATA
        rts
dg_show:
        ldy #$01
        sty lead
        ora #$30
        sta PPUDATA
        rts

POINTS_LEN = 16
points:
        .byt $50, $00, $00, $01, $25, $00, $75, $02
        .byt $00, $10, $99, $00, $10, $00, $45, $03
#include "vectors.inc"

; Computes an additive checksum, an XOR checksum and a CRC-8 over a
; block of ROM and shows them on screen.
        * = $c000
#include "runtime.inc"

sum_lo = $10
sum_hi = $11
xsum   = $12
crc    = $13

main:
        jsr point_block
        jsr add_checksum
        jsr point_block
        jsr xor_checksum
        jsr point_block
        jsr crc8
        lda #$20
        ldx #$84
        jsr set_ppu_addr
        lda sum_hi
        jsr put_hex
        lda sum_lo
        jsr put_hex
        lda #$20
        sta PPUDATA
        lda xsum
        jsr put_hex
        lda #$20
        sta PPUDATA
        lda crc
        jsr put_hex
idle:
        jsr wait_vblank
        lda frames
        and #$3f
        bne idle
        jmp main

point_block:
        lda #<block
        sta ptr
        lda #>block
        sta ptr+1
        rts

; 16-bit sum of the 256 bytes at (ptr).
add_checksum:
        lda #$00
        sta sum_lo
        sta sum_hi
        tay
ac_loop:
        lda (ptr),y
        clc
        adc sum_lo
        sta sum_lo
        bcc ac_nocarry
        inc sum_hi
ac_nocarry:
        iny
        bne ac_loop
        rts

xor_checksum:
        lda #$00
        ldy #$00
xc_loop:
        eor (ptr),y
        iny
        bne xc_loop
        sta xsum
        rts

; CRC-8 with polynomial $07, bit by bit.
crc8:
        lda #$00
        sta crc
        ldy #$00
crc_byte:
        lda (ptr),y
        eor crc
        ldx #$08
crc_bit:
        asl
        bcc crc_nopoly
        eor #$07
crc_nopoly:
        dex
        bne crc_bit
        sta crc
        iny
        bne crc_byte
        rts

block:
        .byt $00, $01, $02, $03, $04, $05, $06, $07, $08, $09, $0a, $0b, $0c, $0d, $0e, $0f
        .byt $10, $21, $32, $43, $54, $65, $76, $87, $98, $a9, $ba, $cb, $dc, $ed, $fe, $0f
        .byt $31, $41, $59, $26, $53, $58, $97, $93, $23, $84, $62, $64, $33, $83, $27, $95
        .byt $02, $88, $41, $97, $16, $93, $99, $37, $51, $05, $82, $09, $74, $94, $45, $92
        .byt $30, $78, $16, $40, $62, $86, $20, $89, $98, $62, $80, $34, $82, $53, $42, $11
        .byt $70, $67, $98, $21, $48, $08, $65, $13, $28, $23, $06, $64, $70, $93, $84, $46
        .byt $09, $55, $05, $82, $23, $17, $25, $35, $94, $08, $12, $84, $81, $11, $74, $50
        .byt $28, $41, $02, $70, $19, $38, $52, $11, $05, $55, $96, $44, $62, $29, $48, $95
        .byt $49, $30, $38, $19, $64, $42, $88, $10, $97, $56, $65, $93, $34, $46, $12, $84
        .byt $75, $64, $82, $33, $78, $67, $83, $16, $52, $71, $20, $19, $09, $14, $56, $48
        .byt $56, $69, $23, $46, $03, $48, $61, $04, $54, $32, $66, $48, $21, $33, $93, $60
        .byt $72, $60, $24, $91, $41, $27, $37, $24, $58, $70, $06, $60, $63, $15, $58, $81
        .byt $74, $88, $15, $20, $92, $09, $62, $82, $92, $54, $09, $17, $15, $36, $43, $67
        .byt $89, $25, $90, $36, $00, $11, $33, $05, $30, $54, $88, $20, $46, $65, $21, $38
        .byt $41, $46, $95, $19, $41, $51, $16, $09, $43, $30, $57, $27, $03, $65, $75, $95
        .byt $91, $95, $30, $92, $18, $61, $17, $38, $19, $32, $61, $17, $93, $10, $51, $18
#include "vectors.inc"

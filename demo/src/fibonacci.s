; 16-bit Fibonacci numbers, a shift-and-add multiplication and a
; division by repeated subtraction, results stored in a RAM table.
        * = $c000
#include "runtime.inc"

a_lo = $40
a_hi = $41
b_lo = $42
b_hi = $43
r_lo = $44
r_hi = $45
m1   = $46
m2   = $47
fibs = $0500

main:
        jsr fibonacci
        lda #13
        sta m1
        lda #17
        sta m2
        jsr multiply
        lda r_lo
        sta $0600
        lda r_hi
        sta $0601
        lda #200
        ldx #7
        jsr divide
        sta $0602
        stx $0603
        jsr show_table
spin:
        jsr wait_vblank
        jmp spin

; Fills fibs with the first 24 Fibonacci numbers (16-bit, little endian).
fibonacci:
        lda #$00
        sta a_lo
        sta a_hi
        sta b_hi
        lda #$01
        sta b_lo
        ldy #$00
fib_loop:
        lda a_lo
        sta fibs,y
        iny
        lda a_hi
        sta fibs,y
        iny
        clc
        lda a_lo
        adc b_lo
        tax
        lda a_hi
        adc b_hi
        pha
        lda b_lo
        sta a_lo
        lda b_hi
        sta a_hi
        stx b_lo
        pla
        sta b_hi
        cpy #48
        bne fib_loop
        rts

; r = m1 * m2 (8 x 8 -> 16 bits).
multiply:
        lda #$00
        sta r_lo
        sta r_hi
        ldx #$08
mul_loop:
        lsr m2
        bcc mul_skip
        clc
        lda r_lo
        adc m1
        sta r_lo
        bcc mul_skip
        inc r_hi
mul_skip:
        asl m1
        dex
        bne mul_loop
        rts

; A / X, quotient in A, remainder in X.
divide:
        stx tmp0
        ldx #$00
div_loop:
        cmp tmp0
        bcc div_done
        sec
        sbc tmp0
        inx
        bne div_loop
div_done:
        sta tmp1
        txa
        ldx tmp1
        rts

show_table:
        lda #$20
        ldx #$c2
        jsr set_ppu_addr
        ldy #47
st_loop:
        lda fibs,y
        jsr put_hex
        dey
        bpl st_loop
        rts
#include "vectors.inc"

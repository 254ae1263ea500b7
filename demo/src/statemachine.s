; A table-driven state machine, each state has a handler reached through
; an indirect jump and a transition table indexed by the input symbol.
        * = $c000
#include "runtime.inc"

state   = $30
symbol  = $31
inpos   = $32
vector  = $34       ; 16-bit handler address
visits  = $0400     ; one counter per state

main:
        lda #$00
        sta state
        sta inpos
step:
        ldx inpos
        lda input,x
        cmp #$ff
        beq finished
        sta symbol
        inc inpos
        jsr dispatch
        jsr next_state
        jmp step
finished:
        jsr report
halt:
        jsr wait_vblank
        jmp halt

; Calls the handler of the current state through the jump table.
dispatch:
        lda state
        asl
        tax
        lda handlers,x
        sta vector
        lda handlers+1,x
        sta vector+1
        jmp (vector)

; state = transitions[state * 4 + symbol]
next_state:
        lda state
        asl
        asl
        clc
        adc symbol
        tax
        lda transitions,x
        sta state
        rts

st_idle:
        ldx #$00
        inc visits,x
        rts
st_walk:
        ldx #$01
        inc visits,x
        lda symbol
        cmp #$02
        bne sw_done
        inc visits+8
sw_done:
        rts
st_jump:
        ldx #$02
        inc visits,x
        lda visits,x
        cmp #$10
        bcc sj_done
        lda #$00
        sta visits,x
sj_done:
        rts
st_fall:
        ldx #$03
        inc visits,x
        dec visits+9
        rts
st_land:
        ldx #$04
        inc visits,x
        lda visits+9
        bpl sl_done
        lda #$00
        sta visits+9
sl_done:
        rts

; Shows the visit counter of every state.
report:
        lda #$20
        ldx #$a4
        jsr set_ppu_addr
        ldx #$00
rp_loop:
        lda visits,x
        stx cnt
        jsr put_hex
        lda #$20
        sta PPUDATA
        ldx cnt
        inx
        cpx #$05
        bne rp_loop
        rts

handlers:
        .word st_idle, st_walk, st_jump, st_fall, st_land
transitions:
        .byt 0, 1, 2, 0
        .byt 0, 1, 2, 1
        .byt 3, 3, 3, 3
        .byt 3, 3, 4, 4
        .byt 0, 1, 2, 0
input:
        .byt 1, 1, 2, 0, 3, 1, 1, 1, 2, 2, 0, 1, 3, 3, 2, 0
        .byt 1, 2, 1, 0, 0, 0, 1, 1, 2, 3, 1, 0, 2, 1, 1, 0
        .byt $ff
#include "vectors.inc"

; Conways game of life on a 16x16 torus packed as one byte per cell,
; with neighbour counting and a generation swap.
        * = $c000
#include "runtime.inc"

cur   = $0300       ; 256 cells
nxt   = $0400
cell  = $70
ncount = $71
gen   = $72

main:
        jsr seed
        lda #$00
        sta gen
gen_loop:
        jsr step_generation
        jsr copy_back
        inc gen
        jsr draw
        jsr wait_vblank
        lda gen
        cmp #$40
        bne gen_loop
        jmp main

; Loads a glider and a blinker.
seed:
        ldx #$00
        txa
sd_clear:
        sta cur,x
        inx
        bne sd_clear
        ldy #$00
sd_loop:
        ldx seed_cells,y
        cpx #$ff
        beq sd_done
        lda #$01
        sta cur,x
        iny
        bne sd_loop
sd_done:
        rts

step_generation:
        ldx #$00
sg_loop:
        stx cell
        jsr count_neighbours
        ldx cell
        lda cur,x
        beq sg_dead
        lda ncount
        cmp #$02
        beq sg_live
        cmp #$03
        beq sg_live
        bne sg_die
sg_dead:
        lda ncount
        cmp #$03
        beq sg_live
sg_die:
        lda #$00
        sta nxt,x
        jmp sg_next
sg_live:
        lda #$01
        sta nxt,x
sg_next:
        inx
        bne sg_loop
        rts

; ncount = live cells among the eight neighbours of cell.
count_neighbours:
        lda #$00
        sta ncount
        ldy #$07
cn_loop:
        lda cell
        clc
        adc offsets,y
        tax
        lda cur,x
        beq cn_empty
        inc ncount
cn_empty:
        dey
        bpl cn_loop
        rts

copy_back:
        ldx #$00
cbk_loop:
        lda nxt,x
        sta cur,x
        inx
        bne cbk_loop
        rts

draw:
        lda #$21
        ldx #$08
        jsr set_ppu_addr
        ldx #$00
dr_loop:
        lda cur,x
        beq dr_blank
        lda #'#'
        bne dr_put
dr_blank:
        lda #'.'
dr_put:
        sta PPUDATA
        inx
        bne dr_loop
        rts

offsets:
        .byt $ef, $f0, $f1, $ff, $01, $0f, $10, $11
seed_cells:
        .byt $12, $23, $31, $32, $33, $88, $89, $8a, $ff
#include "vectors.inc"

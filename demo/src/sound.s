; A small music driver, each frame it advances a note table and writes
; the pulse and triangle channel registers of the sound unit.
        * = $c000
#include "runtime.inc"

SQ1_VOL  = $4000
SQ1_SWP  = $4001
SQ1_LO   = $4002
SQ1_HI   = $4003
TRI_LIN  = $4008
TRI_LO   = $400a
TRI_HI   = $400b

note_pos = $60
wait     = $61
last     = $62

main:
        lda #$0f
        sta APUSTATUS
        lda #$00
        sta note_pos
        sta wait
        lda #$80
        sta PPUCTRL         ; vblank interrupt drives the frames
play:
        jsr wait_vblank
        jsr music_tick
        jmp play

; Advances the song by one frame.
music_tick:
        lda wait
        beq mt_next
        dec wait
        rts
mt_next:
        ldx note_pos
        lda song,x
        cmp #$ff
        bne mt_note
        ldx #$00
        stx note_pos
        lda song,x
mt_note:
        sta last
        jsr play_pulse
        lda last
        jsr play_triangle
        ldx note_pos
        lda durations,x
        sta wait
        inc note_pos
        rts

; Plays note index A on the first pulse channel.
play_pulse:
        asl
        tay
        lda #$bf
        sta SQ1_VOL
        lda #$08
        sta SQ1_SWP
        lda periods,y
        sta SQ1_LO
        lda periods+1,y
        ora #$08
        sta SQ1_HI
        rts

; Plays note index A one octave down on the triangle channel.
play_triangle:
        asl
        tay
        lda #$ff
        sta TRI_LIN
        lda periods,y
        asl
        sta TRI_LO
        lda periods+1,y
        rol
        and #$07
        sta TRI_HI
        rts

; Timer periods of the chromatic scale from C4.
periods:
        .word $01ab, $0193, $017c, $0167, $0152, $013f
        .word $012d, $011c, $010c, $00fd, $00ef, $00e1
        .word $00d5, $00c9, $00bd, $00b3
song:
        .byt 0, 4, 7, 12, 7, 4, 0, 2, 5, 9, 14, 9, 5, 2
        .byt 4, 7, 11, 14, 11, 7, 4, 0, 0, 12, 12, 0, $ff
durations:
        .byt 8, 8, 8, 16, 8, 8, 16, 8, 8, 8, 16, 8, 8, 16
        .byt 8, 8, 8, 16, 8, 8, 16, 24, 8, 8, 8, 32
#include "vectors.inc"

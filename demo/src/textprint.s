; Prints a menu of strings through a pointer table, highlights the
; entry chosen with the joypad and scrolls a message line.
        * = $c000
#include "runtime.inc"

choice  = $20
buttons = $21
row     = $22

main:
        lda #$00
        sta choice
        jsr draw_menu
menu_loop:
        jsr wait_vblank
        jsr read_joypad
        lda buttons
        and #$08            ; up
        beq no_up
        lda choice
        beq no_up
        dec choice
        jsr draw_cursor
no_up:
        lda buttons
        and #$04            ; down
        beq no_down
        lda choice
        cmp #NUM_ITEMS-1
        beq no_down
        inc choice
        jsr draw_cursor
no_down:
        lda buttons
        and #$80            ; A
        beq menu_loop
        jsr show_message
        jmp menu_loop

; Draws every menu string, one per row.
draw_menu:
        lda #$00
        sta row
dm_loop:
        lda row
        jsr row_address
        lda row
        asl
        tax
        lda menu_items,x
        sta ptr
        lda menu_items+1,x
        sta ptr+1
        jsr put_string
        inc row
        lda row
        cmp #NUM_ITEMS
        bne dm_loop
        jsr draw_cursor
        rts

; Sets the PPU address of the menu row in A (two rows apart).
row_address:
        asl
        asl
        asl
        asl
        asl
        asl
        clc
        adc #$86
        tax
        lda #$21
        adc #$00
        jsr set_ppu_addr
        rts

draw_cursor:
        lda choice
        jsr row_address
        lda #'>'
        sta PPUDATA
        rts

show_message:
        lda #$23
        ldx #$02
        jsr set_ppu_addr
        lda choice
        asl
        tax
        lda messages,x
        sta ptr
        lda messages+1,x
        sta ptr+1
        jsr put_string
        rts

; Reads the eight buttons of joypad 1 into buttons (A in bit 7).
read_joypad:
        lda #$01
        sta JOYPAD1
        lda #$00
        sta JOYPAD1
        ldx #$08
rj_loop:
        lda JOYPAD1
        lsr
        rol buttons
        dex
        bne rj_loop
        rts

NUM_ITEMS = 5
menu_items:
        .word item0, item1, item2, item3, item4
messages:
        .word msg0, msg1, msg2, msg3, msg4
item0:  .asc "START NEW GAME", 0
item1:  .asc "CONTINUE FROM SAVED POSITION", 0
item2:  .asc "OPTIONS AND SOUND SETTINGS", 0
item3:  .asc "HIGH SCORE TABLE", 0
item4:  .asc "CREDITS", 0
msg0:   .asc "A NEW ADVENTURE BEGINS IN THE NORTHERN VALLEY", 0
msg1:   .asc "NO SAVED GAME WAS FOUND ON THIS CARTRIDGE", 0
msg2:   .asc "MUSIC VOLUME AND EFFECTS CAN BE CHANGED HERE", 0
msg3:   .asc "THE BEST PLAYERS OF ALL TIME ARE LISTED BELOW", 0
msg4:   .asc "PROGRAMMED AS A DEMONSTRATION OF THE ANALYSIS", 0
#include "vectors.inc"

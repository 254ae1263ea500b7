; ========================================
; Ostrix ISA Induction Engine - Assembly Output
; Encoding: Variable-length, 1~3 bytes
; Opcodes: 46, Registers: 8x16-bit
; Confidence: 25.3%
; ========================================

; ---- Register File ----
;   R0 (16-bit)
;   R1 (16-bit)
;   R2 (16-bit)
;   R3 (16-bit)
;   R4 (16-bit)
;   R5 (16-bit)
;   R6 (16-bit)
;   R7 (16-bit)
;   PC (Special)
;   SP (Special)
;   FLAGS (Special)

; ---- Addressing Modes ----
;   Immediate : #imm
;   Implied : --
;   Absolute : addr16
;   PC-Relative : rel

; ---- Instruction Table ----
; Opcode   Mnemonic         Len    Ops    Operands             Category     Conf  
; ------   --------         ---    ---    ---------            --------     ----  
; 0x00    Jcc_R0-R12       2      1      #imm8                Jcc          94%
; 0x01    Jcc_R0-R12       2      1      #imm8                Jcc          95%
; 0x02    NOP_R0-R8        1      0      --                   CTRL         76%
; 0x03    Jcc_R0-R12       2      1      #imm8                Jcc          100%
; 0x04    Jcc_R0-R12       2      1      #imm8                Jcc          95%
; 0x05    Jcc_R0-R12       2      1      #imm8                Jcc          100%
; 0x06    NOP_R0-R8        1      0      --                   CTRL         67%
; 0x07    NOP_R0-R8        1      0      --                   CTRL         65%
; 0x08    MOV              1      0      --                   MEM          22%
; 0x09    ST               3      1      addr16               MEM          20%
; 0x0A    MOV              2      1      op8                  MEM          16%
; 0x10    Jcc_R0-R12       2      1      #imm8                Jcc          100%
; 0x20    CALL             2      1      #imm8                CALL         55%
; 0x29    CALL             2      1      #imm8                CALL         61%
; 0x30    CALL             3      1      addr16               CALL         85%
; 0x40    NOP_R0-R8        1      0      --                   CTRL         64%
; 0x41    LD               2      1      #imm8                UNARY        75%
; 0x43    ST               3      1      addr16               MEM          70%
; 0x44    NOP_R0-R8        1      0      --                   CTRL         70%
; 0x45    NOP_R0-R8        1      0      --                   CTRL         70%
; 0x46    ST               3      1      addr16               MEM          70%
; 0x48    ST               3      1      addr16               MEM          20%
; 0x49    MOV              1      0      --                   MEM          20%
; 0x4C    Jcc_R0-R12       2      1      #imm8                Jcc          100%
; 0x52    Jcc_R0-R12       2      1      #imm8                Jcc          100%
; 0x53    MOV              1      0      --                   MEM          20%
; 0x54    NOP_R0-R8        1      0      --                   CTRL         70%
; 0x60    Jcc_R0-R12       2      1      #imm8                Jcc          97%
; 0x69    ST               3      1      addr16               MEM          60%
; 0x85    Jcc_R0-R12       2      1      #imm8                Jcc          95%
; 0x8D    CALL             2      1      #imm8                CALL         61%
; 0x8E    LD               2      1      #imm8                UNARY        86%
; 0x90    MOV              2      1      op8                  MEM          20%
; 0x95    ST               3      1      addr16               MEM          85%
; 0xA2    CALL             2      1      rel8                 CALL         93%
; 0xA5    CALL             2      1      #imm8                CALL         56%
; 0xA9    CALL             2      1      rel8                 CALL         88%
; 0xAA    CALL             3      1      addr16               CALL         93%
; 0xBD    CALL             2      1      #imm8                CALL         61%
; 0xC0    RET              1      0      --                   RET          85%
; 0xC1    MOV              1      0      --                   MEM          20%
; 0xC9    CALL             2      1      #imm8                CALL         55%
; 0xD0    LD               2      1      #imm8                UNARY        85%
; 0xE6    CALL             2      1      #imm8                CALL         55%
; 0xE8    NOP_R0-R8        1      0      --                   CTRL         65%
; 0xF0    LD               2      1      #imm8                UNARY        90%

; ---- Code/Data Regions from Multi-Scale Analysis ----
;   [0x0000-0x0183] CODE
;   [0x0183-0x3FFF] DATA

; ---- Recursive Descent Disassembly (Sample 0) ----
0x0000:  78            DB         0x78
; --- entry 0x000F ---
0x000F:  01 20         Jcc_R0-R12   #0x20  ; 95%
0x0011:  8E 15         LD           #0x15  ; 86%
0x0013:  40            NOP_R0-R8     ; 64%
0x0014:  20 20         CALL         #0x20  ; 55%
0x0016:  C0            RET           ; 85%
; --- entry 0x0040 ---
0x0040:  E8            NOP_R0-R8     ; 65%
0x0041:  D0 E9         LD           #0xE9  ; 85%
0x0043:  60 2C         Jcc_R0-R12   #0x2C  ; 97%
0x0045:  02            NOP_R0-R8     ; 76%
0x0046:  20 8D         CALL         #0x8D  ; 55%
0x0048:  06            NOP_R0-R8     ; 67%
0x0049:  20 8E         CALL         #0x8E  ; 55%
0x004B:  06            NOP_R0-R8     ; 67%
0x004C:  20 60         CALL         #0x60  ; 55%
0x004E:  A0            DB         0xA0
; --- entry 0x0066 ---
0x0066:  C9 0A         CALL         #0x0A  ; 55%
0x0068:  90 02         MOV          op8  ; 20%
0x006A:  69 06 69      ST           $6906  ; 60%
0x006D:  30 8D 07      CALL         $078D  ; 85%
0x0070:  20 60         CALL         #0x60  ; 55%
0x0072:  E6 05         CALL         #0x05  ; 55%
0x0074:  40            NOP_R0-R8     ; 64%
0x0075:  40            NOP_R0-R8     ; 64%
0x0076:  A9 00         CALL         rel8  ; 88%
0x0078:  85 80         Jcc_R0-R12   #0x80  ; 95%
0x007A:  85 81         Jcc_R0-R12   #0x81  ; 95%
0x007C:  85 82         Jcc_R0-R12   #0x82  ; 95%
0x007E:  A2 00         CALL         rel8  ; 93%
0x0080:  BD 1E         CALL         #0x1E  ; 61%
0x0082:  C1            MOV           ; 20%
0x0083:  85 83         Jcc_R0-R12   #0x83  ; 95%
0x0085:  BD 1F         CALL         #0x1F  ; 61%
0x0087:  C1            MOV           ; 20%
0x0088:  85 84         Jcc_R0-R12   #0x84  ; 95%
0x008A:  A9 00         CALL         rel8  ; 88%
0x008C:  85 85         Jcc_R0-R12   #0x85  ; 95%
0x008E:  86            DB         0x86
; --- entry 0x00C0 ---
0x00C0:  85 88         Jcc_R0-R12   #0x88  ; 95%
0x00C2:  A5 86         CALL         #0x86  ; 56%
0x00C4:  C9 64         CALL         #0x64  ; 55%
0x00C6:  90 07         MOV          op8  ; 20%
0x00C8:  E9            DB         0xE9
; --- entry 0x00E7 ---
0x00E7:  A9 20         CALL         rel8  ; 88%
0x00E9:  A2 4A         CALL         rel8  ; 93%
0x00EB:  20 44         CALL         #0x44  ; 55%
0x00ED:  C0            RET           ; 85%
0x0001:  14 DATA bytes (0x0001-0x000E)
0x0010:  1 DATA bytes (0x0010-0x0010)
0x0012:  1 DATA bytes (0x0012-0x0012)
0x0015:  1 DATA bytes (0x0015-0x0015)
0x0017:  41 DATA bytes (0x0017-0x003F)
0x0042:  1 DATA bytes (0x0042-0x0042)
0x0044:  1 DATA bytes (0x0044-0x0044)
0x0047:  1 DATA bytes (0x0047-0x0047)
0x004A:  1 DATA bytes (0x004A-0x004A)
0x004D:  1 DATA bytes (0x004D-0x004D)
0x004F:  23 DATA bytes (0x004F-0x0065)
0x0067:  1 DATA bytes (0x0067-0x0067)
0x0069:  1 DATA bytes (0x0069-0x0069)
0x006B:  2 DATA bytes (0x006B-0x006C)
0x006E:  2 DATA bytes (0x006E-0x006F)
0x0071:  1 DATA bytes (0x0071-0x0071)
0x0073:  1 DATA bytes (0x0073-0x0073)
0x0077:  1 DATA bytes (0x0077-0x0077)
0x0079:  1 DATA bytes (0x0079-0x0079)
0x007B:  1 DATA bytes (0x007B-0x007B)
0x007D:  1 DATA bytes (0x007D-0x007D)
0x007F:  1 DATA bytes (0x007F-0x007F)
0x0081:  1 DATA bytes (0x0081-0x0081)
0x0084:  1 DATA bytes (0x0084-0x0084)
0x0086:  1 DATA bytes (0x0086-0x0086)
0x0089:  1 DATA bytes (0x0089-0x0089)
0x008B:  1 DATA bytes (0x008B-0x008B)
0x008D:  1 DATA bytes (0x008D-0x008D)
0x008F:  49 DATA bytes (0x008F-0x00BF)
0x00C1:  1 DATA bytes (0x00C1-0x00C1)
0x00C3:  1 DATA bytes (0x00C3-0x00C3)
0x00C5:  1 DATA bytes (0x00C5-0x00C5)
0x00C7:  1 DATA bytes (0x00C7-0x00C7)
0x00C9:  30 DATA bytes (0x00C9-0x00E6)
0x00E8:  1 DATA bytes (0x00E8-0x00E8)
0x00EA:  1 DATA bytes (0x00EA-0x00EA)
0x00EC:  1 DATA bytes (0x00EC-0x00EC)
0x00EE:  16146 DATA bytes (0x00EE-0x3FFF)

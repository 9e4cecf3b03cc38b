; A PROFIdrive drive: switch it on through the control word P967, check
; its status word P968, read its identity, write a parameter and read it
; back, switch it off again; then move it: a traversing block to 20 mm and
; back to 5 mm, and the speed control mode up to 20 % and down to a stop.
; Status word AND 0x4F: 0x40 switching on inhibited, 0x01 ready to switch
; on, 0x03 switched on (ready), 0x07 operation enabled. Bit 3 (0x08) tells
; a fault. Control word bit 10 (0x400): control by the master.
; Motion bits of the status word: 0x2000 drive stopped, 0x0400 target
; reached (speed control: at speed), 0x1000 set-point acknowledged.
; Control word bits 4 (0x10) and 5 (0x20) let a block run (speed control:
; ramp generator on and running); each edge of bit 6 (0x40) starts the
; block whose target is P200 (speed control: the set-point P201 on).
; Positions in mm x 10000 (P100 actual, P200 target, P304 window), speeds
; and accelerations in N2 (16384 = 100 % of the drive's maxima). The
; operating mode P930 (1 speed control, 2 positioning) is written while
; operation is not enabled.
;
; Headless against the simulated drive: cli/examples/runtests-profidrive.tsc
PROFILE PROFIdrive

SUITE Identity
BEGIN
TITLE PROFIdrive profile 3
; P965: profile number in the high byte, its version in the low one.
ASSERT 965/0 & 0xff00 0x0300
END
BEGIN
TITLE Device identification
; P964: maker, device type, firmware version, year, day and month,
; number of drive objects.
ASSERT 964/0 & 0xffff 0x01a7
ASSERT 964/1 & 0xffff 480
ASSERT 964/2 in 1 0xffff
ASSERT 964/5 in 1 1
END
BEGIN
TITLE No fault
ASSERT 968/0 & 0x08 0
ASSERT 947/0 & 0xffff 0
END
E_SUITE

SUITE Parameters
BEGIN
TITLE Gear factor written and read back
SET 1/0 = 12345
ASSERT 1/0 & 0xffffffff 12345
SET 1/0 + 5
ASSERT 1/0 in 12350 12350
END
BEGIN
TITLE Gear factor restored
SET 1/0 = 10000
ASSERT 1/0 & 0xffffffff 10000
END
E_SUITE

SUITE Switch on and off
BEGIN
TITLE OFF1: ready to switch on
SET 967/0 = 0x0406
AWAIT 968/0 & 0x4f 0x01 2000
END
BEGIN
TITLE ON: switched on
SET 967/0 = 0x0407
AWAIT 968/0 & 0x4f 0x03 2000
END
BEGIN
TITLE Enable operation
SET 967/0 = 0x040F
AWAIT 968/0 & 0x4f 0x07 2000
; No OFF2 and no OFF3 while enabled.
ASSERT 968/0 & 0x30 0x30
END
BEGIN
TITLE Disable operation
SET 967/0 = 0x0407
AWAIT 968/0 & 0x4f 0x03 2000
END
BEGIN
TITLE OFF1: switched off
SET 967/0 = 0x0406
AWAIT 968/0 & 0x4f 0x01 2000
END
E_SUITE

SUITE Traversing block
BEGIN
TITLE Positioning mode and block 0
SET 930/0 = 2
ASSERT 930/0 & 0xffff 2
; 20 mm at 10 % of the maximum speed, full acceleration and deceleration.
SET 200/0 = 200000
SET 201/0 = 1639
SET 202/0 = 16384
SET 203/0 = 16384
ASSERT 200/0 in 200000 200000
END
BEGIN
TITLE Operation enabled, standing
SET 967/0 = 0x0406
AWAIT 968/0 & 0x4f 0x01 2000
SET 967/0 = 0x0407
AWAIT 968/0 & 0x4f 0x03 2000
SET 967/0 = 0x043F
AWAIT 968/0 & 0x4f 0x07 2000
ASSERT 968/0 & 0x2000 0x2000
ASSERT 100/0 in -1000 1000
END
BEGIN
TITLE Block 0 runs to 20 mm
; The rising edge of bit 6 starts the block.
SET 967/0 = 0x047F
AWAIT 968/0 & 0x2000 0 1000
ASSERT 100/0 in -1000 199899
AWAIT 968/0 & 0x2400 0x2400 5000
ASSERT 100/0 in 199900 200100
ASSERT 968/0 & 0x4f 0x07
END
BEGIN
TITLE Block 0 again, back to 5 mm
SET 200/0 = 50000
; The falling edge of bit 6 starts it too.
SET 967/0 = 0x043F
AWAIT 968/0 & 0x2000 0 1000
AWAIT 968/0 & 0x2400 0x2400 5000
ASSERT 100/0 in 49900 50100
END
BEGIN
TITLE Switched off after the blocks
SET 967/0 = 0x0406
AWAIT 968/0 & 0x4f 0x01 2000
ASSERT 100/0 in 49900 50100
END
E_SUITE

SUITE Speed control
BEGIN
TITLE Speed control mode at 20 %
SET 930/0 = 1
ASSERT 930/0 & 0xffff 1
SET 201/0 = 3277
END
BEGIN
TITLE Ramp up to the set-point
SET 967/0 = 0x0406
AWAIT 968/0 & 0x4f 0x01 2000
SET 967/0 = 0x0407
AWAIT 968/0 & 0x4f 0x03 2000
SET 967/0 = 0x047F
AWAIT 968/0 & 0x4f 0x07 2000
AWAIT 968/0 & 0x2400 0x0400 5000
ASSERT 103/0 in 3200 3350
END
BEGIN
TITLE Set-point off: down to a stop
SET 967/0 = 0x043F
AWAIT 968/0 & 0x2000 0x2000 5000
ASSERT 103/0 in 0 0
END
BEGIN
TITLE Switched off, positioning mode again
SET 967/0 = 0x0406
AWAIT 968/0 & 0x4f 0x01 2000
SET 930/0 = 2
ASSERT 930/0 & 0xffff 2
END
E_SUITE

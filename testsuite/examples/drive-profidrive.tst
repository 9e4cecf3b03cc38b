; A PROFIdrive drive: switch it on through the control word P967, check
; its status word P968, read its identity, write a parameter and read it
; back, and switch it off again. The drive does not move.
; Status word AND 0x4F: 0x40 switching on inhibited, 0x01 ready to switch
; on, 0x03 switched on (ready), 0x07 operation enabled. Bit 3 (0x08) tells
; a fault. Control word bit 10 (0x400): control by the master.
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

; A CiA 402 drive over CANopen: switch it on with the control word
; sequence, move it in profile position mode and check its status words.
; Statuses (status word AND 0x6F): 0x21 ready to switch on, 0x23 switched
; on, 0x27 operation enabled. Bit 12 (0x1000) acknowledges a set-point,
; bit 10 (0x0400) tells that the target is reached.
;
; Headless against the simulated drive: cli/examples/runtests.tsc
PROFILE CANopen

SUITE Switch on
BEGIN
TITLE Shut down: ready to switch on
SET 0x6040/0 = 0x06
AWAIT 0x6041/0 & 0x6f 0x21 2000
END
BEGIN
TITLE Switch on
SET 0x6040/0 = 0x07
AWAIT 0x6041/0 & 0x6f 0x23 2000
END
BEGIN
TITLE Enable operation
SET 0x6040/0 = 0x0F
AWAIT 0x6041/0 & 0x6f 0x27 2000
END
E_SUITE

SUITE Move
BEGIN
TITLE Profile position mode
SET 0x6060/0 = 1
AWAIT 0x6061/0 & 0xff 1 2000
END
BEGIN
TITLE Move to 5000
SET 0x607A/0 = 5000
; The target goes by process data: the set-point bit follows once the
; drive holds it.
AWAIT 0x607A/0 & 0xffffffff 5000 2000
SET 0x6040/0 = 0x1F
AWAIT 0x6041/0 & 0x1000 0x1000 2000
SET 0x6040/0 = 0x0F
AWAIT 0x6041/0 & 0x0400 0x0400 10000
; The actual position comes by process data as well: it may lag a cycle.
AWAIT 0x6064/0 & 0xffffffff 5000 2000
ASSERT 0x6064/0 in 4990 5010
ASSERT 0x6041/0 & 0x6f 0x27
END
BEGIN
TITLE Shut down again
SET 0x6040/0 = 0x06
AWAIT 0x6041/0 & 0x6f 0x21 2000
END
E_SUITE

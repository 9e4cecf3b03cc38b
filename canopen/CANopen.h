// The public face of the CANopen family: what the control needs of it,
// without the stack's headers.
#pragma once

class CObjectDirectory;

// Registers the directory of the software master and its worker for bus
// interface 7 with ODFactory, together with the EDS reader (the control
// calls it at start-up; calling it again is harmless). With it come the
// directory files: the CANopen reader and writer of the XML processor and
// the offline directory of bus interface 6.
void RegisterCANopenDirectory();

// Registers the directory of the CANopen master card and its worker for
// bus interface 8, with the EDS reader.
void RegisterCANopenCardDirectory();

// Store (true) or restore (false) of the parameter set of a directory,
// subindex 1 as the pages pass it. 0 on success; -1 on failure, without
// a directory, or for a directory of another family.
int CANopenStoreOrRestore(CObjectDirectory* od, bool store);

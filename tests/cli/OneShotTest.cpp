// The one-shot commands of the real tamsel-cli against tamsel-simdrive on a
// hub of the test's own: text for people, JSON read back by Python's own
// json module and checked against cli/tamsel-cli.schema.json with
// python3-jsonschema, and the exit codes a shell script branches on.
#include "OneShotFixture.h"

namespace {

using namespace oneshot;
using testenv::binDir;

// Each test runs the command-line tool as its own process through the fixture's cli helper and
// checks its standard output, standard error and exit status. JSON output goes to a Python snippet
// that sees it as doc, or as docs when a command prints several. Only what that snippet prints is
// compared, so values are checked the way a consumer would read them. The CANopen tests each
// expect node 5 to start with 0x6083 at 50000, so none relies on another's writes. The serial and
// PROFIBUS subclasses turn the CANopen drive off and set the fixture's bus arguments in their
// constructors, before the base SetUp runs.
class OneShotTest : public OneShotFixture {};

TEST_F(OneShotTest, ReadsObjectsInTextAndJson) {
    // Objects may be named by index:subindex or by a name: profile_acceleration resolves to
    // 0x6083, as the second line shows. The address and name columns are padded to the widest
    // entry.
    Outcome r = cli({"read", "5", "0x1018:4", "profile_acceleration"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0x1018:4  Identity object: Serial number  4097\n"
                     "0x6083    Profile acceleration            50000\n");
    EXPECT_EQ(r.err, "");

    // An object without a subindex is every element of it; numbers stay
    // numbers, texts texts.
    r = cli({"read", "5", "0x1018", "0x1008", "0x6083", "--json", "--node-known"});
    ASSERT_EQ(r.status, 0) << r.err;
    // In JSON, object and subindex are decimal numbers: 4120 is 0x1018, 4104 is 0x1008 and 24707
    // is 0x6083. An object with one element, such as 0x1008, keeps its bare address with subindex
    // 0. The Python type name proves that numbers arrive as int and texts as str.
    EXPECT_EQ(python(r.out, "print(doc['command'], doc['family'], doc['node'], doc['bus_interface'])\n"
                            "for v in doc['values']:\n"
                            "    print(v['address'], v['object'], v['subindex'], v['type'], v['access'],"
                            " type(v['value']).__name__, v['value'])"),
              "read CANopen 5 7\n"
              "0x1018:0 4120 0 UNSIGNED8 ro int 4\n"
              "0x1018:1 4120 1 UNSIGNED32 ro int 2620\n"
              "0x1018:2 4120 2 UNSIGNED32 ro int 1152\n"
              "0x1018:3 4120 3 UNSIGNED32 ro int 131079\n"
              "0x1018:4 4120 4 UNSIGNED32 ro int 4097\n"
              "0x1008 4104 0 VISIBLE_STRING const str VPD-480\n"
              "0x6083 24707 0 UNSIGNED32 rw int 50000\n");
}

// The line the README shows, through a real pipe.
TEST_F(OneShotTest, ThePipeOfTheReadme) {
    // Unlike cli(), a line given to the shell gets no bus arguments added, so it names --can sim
    // itself.
    const std::string line = binDir() + "/tamsel-cli read 5 0x1018:4 --can sim --json | /usr/bin/python3 -c "
                                        "'import json,sys; print(json.load(sys.stdin)[\"values\"][0][\"value\"])'";
    // 4097 is the serial number 0x1001 that the simulated drive reports in 0x1018:4.
    EXPECT_EQ(shell(line), "4097\n");
}

TEST_F(OneShotTest, WritesByTheObjectsTypeAndReadsBack) {
    // The object is named with spaces and the value is given in hex. The write converts the value
    // by the object's type, so 0x3039 goes out and echoes back as 12345.
    Outcome w = cli({"write", "5", "Profile acceleration", "0x3039", "--node-known"});
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.out, "0x6083  Profile acceleration  12345  (written)\n");
    Outcome r = cli({"read", "5", "0x6083", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Adding 1 in Python proves the JSON value is a number rather than a text: 12345 + 1 prints
    // 12346.
    EXPECT_EQ(python(r.out, "print(doc['values'][0]['value'] + 1)"), "12346\n");

    // A JSON write reports what was sent under 'written', with the address and the converted
    // value.
    w = cli({"write", "5", "0x6083", "25000", "--json", "--node-known"});
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(python(w.out, "print(doc['command'], doc['written']['address'], doc['written']['value'])"),
              "write 0x6083 25000\n");
    // The text read confirms that the second write replaced the first value.
    r = cli({"read", "5", "0x6083", "--node-known"});
    EXPECT_EQ(r.out, "0x6083  Profile acceleration  25000\n");
}

TEST_F(OneShotTest, ScansAndTellsTheIdentity) {
    // Runs without --node-known, so the node is found by scanning. The text line shows every
    // identity field in eight-digit hex.
    Outcome s = cli({"scan"});
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.out, "node   5  VPD-480               type 0x00020192  vendor 0x00000A3C  product 0x00000480  "
                     "revision 0x00020007  serial 0x00001001\n");
    s = cli({"scan", "--json"});
    ASSERT_EQ(s.status, 0) << s.err;
    // JSON carries the identity fields as plain integers. hex(2620) prints 0xa3c, and product
    // 1152, revision 131079 and serial 4097 are 0x480, 0x20007 and 0x1001. These are the same
    // values the text line shows in hex.
    EXPECT_EQ(python(s.out, "for d in doc['devices']:\n"
                            "    print(d['node'], d['device_name'], hex(d['vendor_id']), d['product_code'],"
                            " d['revision_number'], d['serial_number'])"),
              "5 VPD-480 0xa3c 1152 131079 4097\n");

    Outcome i = cli({"info", "5", "--json", "--node-known"});
    ASSERT_EQ(i.status, 0) << i.err;
    EXPECT_EQ(python(i.out, "id = doc['identity']\n"
                            "print(id['device_name'], id['hardware_version'], id['software_version'],"
                            " id['error_register'], id['serial_number'])\n"
                            // The power stage leaves its first state on its own time.
                            "print(doc['drive_state'] in ('Not ready to switch on', 'Switch on disabled'))\n"
                            // The run started the node before guarding it.
                            "print(doc['nmt_state'])"),
              "VPD-480 HW 1.2 FW 2.07.3 0 4097\n"
              "True\n"
              "operational\n");
    // The text form of info is long and its drive state varies, so only chosen lines are searched
    // for instead of comparing the whole output.
    i = cli({"info", "5", "--node-known"});
    ASSERT_EQ(i.status, 0) << i.err;
    EXPECT_NE(i.out.find("0x1008    Manufacturer device name          VPD-480\n"), std::string::npos) << i.out;
    EXPECT_TRUE(i.out.find("drive state: Not ready to switch on\n") != std::string::npos ||
                i.out.find("drive state: Switch on disabled\n") != std::string::npos)
        << i.out;
    // The leading newline makes sure "nmt state:" starts a line of its own.
    EXPECT_NE(i.out.find("\nnmt state: operational\n"), std::string::npos) << i.out;
}

// Bad input ends with 2 before any bus is opened: the hub these runs are
// pointed at does not exist, and an attempt to reach it would end with 3.
TEST_F(OneShotTest, BadInputIsRefusedBeforeTheBus) {
    testenv::ScopedEnv nowhere("TAMSEL_CANHUB", "127.0.0.1:1/none");
    struct Row {
        std::vector<std::string> args;
        const char* message;
    };
    // Each message is matched as a substring, so a row lists only the part of the error that tells
    // its case apart. The rows cover range, sign, syntax, access, element, lookup, device family,
    // node id and argument errors.
    const Row rows[] = {
        {{"write", "5", "0x6083", "99999999999"}, "0x6083: \"99999999999\" is out of range for UNSIGNED32"},
        {{"write", "5", "0x6083", "-1"}, "is negative"},
        {{"write", "5", "0x6083", "fast"}, "is no number"},
        {{"write", "5", "0x1018:4", "1"}, "0x1018:4 is read-only; nothing was sent"},
        {{"write", "5", "0x1008", "x"}, "0x1008 is constant"},
        {{"write", "5", "0x1018", "1"}, "0x1018 has several elements: name one (0x1018:1)"},
        {{"read", "5", "0x6099"}, "the device has no object 0x6099"},
        {{"read", "5", "0x1018:9"}, "0x1018 has no subindex 9"},
        {{"read", "5", "P930"}, "a PROFIdrive parameter number; this is a CANopen device"},
        {{"read", "5", "no_such_name"}, "no object is named \"no_such_name\""},
        {{"read", "5", "6083"}, "write 0x6083 for an object index"},
        {{"read", "200", "0x6083"}, "a CANopen node id is 1 to 127"},
        {{"read", "5"}, "read takes the node and one or more objects"},
        {{"read", "5", "0x6083", "--bitrate", "300"}, "the bit rates are"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = row.args;
        // Every row gets the fixture's data sheet and --node-known. Type, access and name checks
        // can then be made from the file alone, without the bus.
        args.insert(args.end(), {"--eds", eds(), "--node-known"});
        // The trace shows the command and its third argument. For {"read", "5"} it reads "read
        // --eds", because the added options follow.
        SCOPED_TRACE(args.front() + " " + (args.size() > 2 ? args[2] : ""));
        Outcome o = cli(args);
        EXPECT_EQ(o.status, 2) << o.err;
        // A refused run prints nothing on standard output, only the error.
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find(row.message), std::string::npos) << o.err;
        // The same row again with --json: the error then arrives on standard error as a JSON
        // document with exit_code and message.
        args.push_back("--json");
        o = cli(args);
        EXPECT_EQ(o.status, 2) << o.err;
        const std::string read = python(o.err, "e = doc['error']\nprint(e['exit_code'])\nprint(e['message'])");
        // The snippet prints the exit code on the first line, so the first two characters must be
        // "2" and a newline.
        EXPECT_EQ(read.substr(0, 2), "2\n") << read;
        EXPECT_NE(read.find(row.message), std::string::npos) << read;
    }
}

TEST_F(OneShotTest, ARefusedWriteLeavesTheDriveAsItWas) {
    // Without a data sheet given, the one the scan names is checked before
    // the node is chosen.
    Outcome w = cli({"write", "5", "0x6083", "4294967296"});
    // 4294967296 is 2^32, one more than UNSIGNED32 can hold, so the write is refused before
    // anything is sent.
    EXPECT_EQ(w.status, 2) << w.err;
    EXPECT_NE(w.err.find("nothing was sent"), std::string::npos) << w.err;
    // Reading back the starting value 50000 shows that the refused write never reached the drive.
    Outcome r = cli({"read", "5", "0x6083", "--node-known"});
    EXPECT_EQ(r.out, "0x6083  Profile acceleration  50000\n");
}

TEST_F(OneShotTest, ExitCodesOfMissingDevicesAndRefusals) {
    // No such node on the bus.
    Outcome o = cli({"read", "7", "0x6083"});
    EXPECT_EQ(o.status, 3);
    // The error for a missing node lists the nodes the scan did find.
    EXPECT_NE(o.err.find("node 7 did not answer the scan (found: 5)"), std::string::npos) << o.err;
    // No bus at all.
    {
        testenv::ScopedEnv nowhere("TAMSEL_CANHUB", "127.0.0.1:1/none");
        // The inner block ends this ScopedEnv before the refusing drive is started below.
        o = cli({"read", "5", "0x6083", "--json"});
        EXPECT_EQ(o.status, 3);
        EXPECT_EQ(python(o.err, "print(doc['error']['exit_code'])"), "3\n");
    }
    // The device refuses: its SDO abort code and text come with the error.
    testenv::Program refusing;
    // A second simulated drive, at node 6, is set to abort access to 0x6083 with the given abort
    // code.
    startDrive(refusing, {"--node", "6", "--abort", "0x6083=0x06090030"});
    o = cli({"read", "6", "0x6083", "--json", "--node-known"});
    // A refusal by the device ends with 1, apart from 2 for bad input and 3 for an unreachable
    // device.
    EXPECT_EQ(o.status, 1) << o.err;
    // Python's hex() drops the leading zero (0x6090030), while sdo_abort_code_hex keeps all eight
    // digits.
    EXPECT_EQ(python(o.err, "e = doc['error']\n"
                            "print(e['exit_code'], hex(e['sdo_abort_code']), e['sdo_abort_code_hex'], e['text'])"),
              "1 0x6090030 0x06090030 Value range of parameter exceeded.\n");
    o = cli({"read", "6", "0x6083", "--node-known"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("(SDO abort 0x06090030: Value range of parameter exceeded.)"), std::string::npos) << o.err;
    refusing.stop();
}

TEST_F(OneShotTest, WatchPrintsLinesUntilCountOrInterrupt) {
    // A 50 ms period and a count of 3 give exactly three JSON documents, one per line. Their
    // elapsed_ms values must not decrease, and each time field must contain a 'T'.
    Outcome w = cli({"watch", "5", "0x6083", "0x1018:4", "--period", "50", "--count", "3", "--json", "--node-known"});
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(python(w.out, "print(len(docs))\n"
                            "for d in docs:\n"
                            "    print(d['command'], [v['value'] for v in d['values']], 'T' in d['time'])\n"
                            "print(docs[0]['elapsed_ms'] <= docs[1]['elapsed_ms'] <= docs[2]['elapsed_ms'])"),
              "3\n"
              "watch [50000, 4097] True\n"
              "watch [50000, 4097] True\n"
              "watch [50000, 4097] True\n"
              "True\n");

    // Without --count it runs until interrupted, then ends with 130.
    const pid_t pid = start({"watch", "5", "0x6083", "--can", "sim", "--node-known"});
    // The run started in the background writes to out.txt. The loop polls it, for up to 60
    // seconds, until the first line appears, so SIGINT lands only after the watch has printed at
    // least once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (testenv::readFile(file("out.txt")).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    Outcome o = finish(pid);
    // 130 is 128 plus SIGINT's number 2, the shell convention for a run ended by that signal.
    EXPECT_EQ(o.status, 130) << o.err;
    EXPECT_NE(o.out.find("  0x6083 50000\n"), std::string::npos) << o.out;
}

TEST_F(OneShotTest, NmtStopsAndStartsTheNode) {
    // The JSON answer names the NMT command and whether it was sent.
    Outcome n = cli({"nmt", "5", "stop", "--json"});
    ASSERT_EQ(n.status, 0) << n.err;
    EXPECT_EQ(python(n.out, "print(doc['nmt'], doc['sent'])"), "stop True\n");
    // A stopped node answers no SDO.
    Outcome r = cli({"read", "5", "0x6083", "--node-known"});
    EXPECT_EQ(r.status, 3) << r.err;
    // The read reports an SDO abort code, yet it ends with 3, like an unreachable device, and not
    // with 1.
    EXPECT_NE(r.err.find("SDO abort 0x05040000"), std::string::npos) << r.err;
    // Starting the node again makes it answer SDO reads, which the read below confirms.
    n = cli({"nmt", "5", "start"});
    ASSERT_EQ(n.status, 0) << n.err;
    EXPECT_EQ(n.out, "node 5: start sent\n");
    r = cli({"read", "5", "0x6083", "--node-known"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(OneShotTest, DumpsAndLoadsTheDirectory) {
    Outcome d = cli({"dump", "5", "--json", "--node-known"});
    ASSERT_EQ(d.status, 0) << d.err;
    // The dump is saved to a file so that load can read it after the value has been changed.
    const std::string dumped = file("dump.json");
    ASSERT_TRUE(testenv::writeFile(dumped, d.out));
    // More than 50 addresses shows the dump covers the whole directory, not only the objects used
    // here.
    EXPECT_EQ(python(d.out, "v = {x['address']: x['value'] for x in doc['values']}\n"
                            "print(len(v) > 50, v['0x1018:4'], v['0x1008'], v['0x6083'])"),
              "True 4097 VPD-480 50000\n");

    // Changed, then loaded back from the dump: the dump's value returns.
    ASSERT_EQ(cli({"write", "5", "0x6083", "777", "--node-known"}).status, 0);
    // Load reports every entry as written, skipped or refused. The read-only 0x1018:4 must land in
    // skipped and never in written, and nothing may be refused.
    Outcome l = cli({"load", "5", dumped, "--json", "--node-known"});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(python(l.out, "w = {x['address']: x['value'] for x in doc['written']}\n"
                            "s = {x['address'] for x in doc['skipped']}\n"
                            "print(w['0x6083'], '0x1018:4' in s, '0x1018:4' in w, len(doc['refused']))"),
              "50000 True False 0\n");
    Outcome r = cli({"read", "5", "0x6083", "--node-known"});
    EXPECT_EQ(r.out, "0x6083  Profile acceleration  50000\n");

    // The directory files the tool writes load back the same way.
    const std::pair<const char*, const char*> formats[] = {{"--dcf", "drive.dcf"}, {"--xml", "drive.xml"}};
    // Each pass uses a new value, 4242 for DCF and 4243 for XML, so the value read back can only
    // have come from that pass's file.
    int value = 4242;
    for (const auto& [option, name] : formats) {
        SCOPED_TRACE(option);
        const std::string path = file(name);
        // Each pass writes the value, dumps it, overwrites it with 777, loads the file, and then
        // expects the value to be back.
        ASSERT_EQ(cli({"write", "5", "0x6083", std::to_string(value), "--node-known"}).status, 0);
        d = cli({"dump", "5", option, path, "--node-known"});
        ASSERT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(d.out, "wrote " + path + "\n");
        ASSERT_EQ(cli({"write", "5", "0x6083", "777", "--node-known"}).status, 0);
        l = cli({"load", "5", path, "--node-known"});
        ASSERT_EQ(l.status, 0) << l.err;
        // The text summary of load holds counts such as "N written, ..., 0 refused".
        EXPECT_NE(l.out.find(" written, "), std::string::npos) << l.out;
        EXPECT_NE(l.out.find(", 0 refused\n"), std::string::npos) << l.out;
        r = cli({"read", "5", "0x6083", "--node-known"});
        EXPECT_EQ(r.out, "0x6083  Profile acceleration  " + std::to_string(value) + "\n");
        ++value;
    }
}

// The simulated PROFIdrive drive on a pseudo-terminal, reached over the
// serial link: parameters by number, element and name.
class OneShotSerialTest : public OneShotTest {
protected:
    // Set in the constructor so that it is already in place when the base SetUp runs.
    OneShotSerialTest() { withCanopenDrive = false; }
    void SetUp() override {
        OneShotTest::SetUp();
        // If the base SetUp failed fatally, no serial drive is started.
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(serialDrive.start({binDir() + "/tamsel-simdrive", "--profidrive", "--pty"}));
        ASSERT_TRUE(serialDrive.waitFor("ready", 20000)) << serialDrive.all();
        // The "ready" line names the pseudo-terminal. Its path runs from "/dev/" up to the next
        // space, or to the end of the line when no space follows, because find returns npos and
        // substr then takes the rest.
        const std::string line = serialDrive.lines().at(serialDrive.lineOf("ready"));
        const size_t at = line.find("/dev/");
        ASSERT_NE(at, std::string::npos) << line;
        // From now on, cli adds these serial link arguments to every run.
        bus = {"--serial", line.substr(at, line.find(' ', at) - at), "--baud", "115200"};
    }
    void TearDown() override {
        serialDrive.stop();
        OneShotTest::TearDown();
    }
    testenv::Program serialDrive;
};

TEST_F(OneShotSerialTest, ReadsWritesAndTellsTheDrive) {
    // The serial link reaches exactly one drive, so no node is given. "Operating mode" resolves to
    // P930 by name.
    Outcome r = cli({"read", "P964.1", "Operating mode"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "P964.1  Device identification  480\n"
                     "P930    Operating mode         2\n");
    r = cli({"read", "P964", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A parameter without an element gives all six elements, each Unsigned16. The serial JSON has
    // no 'node' key.
    EXPECT_EQ(python(r.out, "print(doc['family'], doc['bus_interface'], 'node' in doc)\n"
                            "print([v['value'] for v in doc['values']], {v['type'] for v in doc['values']})"),
              "PROFIdrive 9 False\n"
              "[423, 480, 100, 2025, 3084, 1] {'Unsigned16'}\n");

    // A parameter the master also writes cyclically is written before
    // the run ends.
    Outcome w = cli({"write", "P200.3", "-12345", "--json"});
    ASSERT_EQ(w.status, 0) << w.err;
    // The signed value is taken and echoed back as given.
    EXPECT_EQ(python(w.out, "print(doc['written']['address'], doc['written']['value'])"), "P200.3 -12345\n");
    r = cli({"read", "P200.3"});
    EXPECT_EQ(r.out, "P200.3  Target position  -12345\n");

    struct Refusal {
        std::vector<std::string> args;
        const char* message;
    };
    // On the serial link a node argument is itself refused, and a CANopen index is refused as the
    // wrong device family.
    const Refusal refusals[] = {
        {{"write", "P964.0", "1"}, "P964.0 is read-only; nothing was sent"},
        {{"write", "P930", "70000"}, "P930: \"70000\" is out of range for Unsigned16 (0 to 65535)"},
        {{"read", "P930.1"}, "P930 has no subindex 1"},
        {{"read", "0x6083"}, "a CANopen object index; this is a PROFIdrive drive"},
        {{"read", "5", "P930"}, "the serial link reaches one drive: no node"},
    };
    for (const Refusal& row : refusals) {
        SCOPED_TRACE(row.message);
        Outcome o = cli(row.args);
        EXPECT_EQ(o.status, 2);
        EXPECT_NE(o.err.find(row.message), std::string::npos) << o.err;
    }

    Outcome i = cli({"info", "--json"});
    ASSERT_EQ(i.status, 0) << i.err;
    // Over this link info reports the identification list, the profile number and the fault value.
    EXPECT_EQ(python(i.out, "print(doc['identity']['identification'], doc['identity']['profile'],"
                            " doc['identity']['fault'], len(doc['drive_state']) > 0)"),
              "[423, 480, 100, 2025, 3084, 1] 809 0 True\n");
    // The scan on the serial link lists the single drive with its identification.
    Outcome s = cli({"scan", "--json"});
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(python(s.out, "print(doc['devices'][0]['identification'])"), "[423, 480, 100, 2025, 3084, 1]\n");
}

// PROFIdrive over PROFIBUS: the Hilscher master library carries the
// simulated line in the tool's own process, with its default slave at
// address 5.
class OneShotProfibusTest : public OneShotTest {
protected:
    OneShotProfibusTest() {
        withCanopenDrive = false;
        // Bus interface 2 picks the PROFIBUS line, and cli adds it to every run.
        bus = {"--profibus", "2"};
    }
};

TEST_F(OneShotProfibusTest, FindsTheSlaveAndReadsIt) {
    Outcome s = cli({"scan", "--json"});
    ASSERT_EQ(s.status, 0) << s.err;
    // The scan finds exactly one slave, at address 5.
    EXPECT_EQ(python(s.out, "print(doc['bus_interface'], [d['address'] for d in doc['devices']])"), "2 [5]\n");
    Outcome r = cli({"read", "5", "P964.1", "Operating mode", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Over PROFIBUS the JSON carries 'node', unlike the serial link.
    EXPECT_EQ(python(r.out, "print(doc['node'], [(v['address'], v['value']) for v in doc['values']])"),
              "5 [('P964.1', 480), ('P930', 2)]\n");
    // The address may be given as --address as well.
    r = cli({"read", "P964.1", "--address", "5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "P964.1  Device identification  480\n");
    Outcome w = cli({"write", "5", "P200.3", "-77", "--json"});
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(python(w.out, "print(doc['written']['address'], doc['written']['value'])"), "P200.3 -77\n");
    // A missing slave ends with 3, and the error says "address" instead of "node".
    Outcome missing = cli({"read", "7", "P930"});
    EXPECT_EQ(missing.status, 3);
    EXPECT_NE(missing.err.find("address 7 did not answer the scan (found: 5)"), std::string::npos) << missing.err;
}

} // namespace

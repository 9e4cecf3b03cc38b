#!/usr/bin/env node
'use strict';
/*
 * The independent CANopen peer of the interop tests, on the virtual bus.
 *
 *   node interop.js client --hub HOST:PORT/BUS --id N --ops JSON
 *       SDO client and NMT master: runs the operations in order and prints
 *       one JSON line per operation, then "done".
 *       operations: {"op":"upload","node":5,"index":4104,"sub":0,"type":"string"|"u8"|"u16"|"u32"|"i32"|"bytes"|"domain"}
 *                   {"op":"download","node":5,"index":...,"sub":...,"type":...,"value":...}
 *                   "block":true on either: SDO block transfer. A "domain" value is
 *                   {"pattern":N}: N bytes, byte i = (i * 7 + (i >> 8)) & 0xFF;
 *                   a domain upload prints its bytes in hex.
 *                   {"op":"nmt","node":5,"command":"start"|"stop"|"preop"|"resetNode"|"resetComm"}
 *                   {"op":"states","node":5,"count":3}  state bytes of the next boot-up
 *                                                       and heartbeat frames
 *                   {"op":"waitState","node":5,"state":5,"timeoutMs":5000}  until a boot-up or
 *                                                       heartbeat frame carries that state
 *                   {"op":"sleep","ms":100}
 *           layer setting services (the package's LSS master, CiA 305):
 *                   {"op":"lssFastscan","timeoutMs":100}  finds one unconfigured device
 *                                                       and switches it to configuration
 *                   {"op":"lssSwitchGlobal","mode":"configuration"|"waiting"}
 *                   {"op":"lssSwitchSelective","vendorId":..,"productCode":..,"revisionNumber":..,"serialNumber":..}
 *                   {"op":"lssConfigureNodeId","node":12}
 *                   {"op":"lssConfigureBitTiming","table":0,"index":0}
 *                   {"op":"lssActivateBitTiming","delay":100}
 *                   {"op":"lssStore"}
 *   node interop.js device --hub HOST:PORT/BUS --id N [--heartbeat MS] [--eds PATH]
 *                          [--serial S]
 *       a device with an SDO server and a few objects of each size (0x2010
 *       a DOMAIN, empty at the start, for block transfers); prints
 *       "ready" and runs until its standard input closes. Like the package's
 *       devices it answers no node guarding; with --heartbeat it has object
 *       0x1017 and produces a heartbeat. --eds saves its data sheet there.
 *       With --serial it is an LSS slave of that serial number (vendor
 *       0x1234, product 0x42, revision 0x00030001); a node id it is given
 *       is printed ("lss node N") and its SDO server moves to it.
 */
const { Device, Eds, DataType, AccessType, SdoError, LssMode } = require('canopen');
const { HubChannel } = require('./hubchannel');

function parseArgs(argv) {
    const args = { mode: argv[0], heartbeat: 0 };
    for (let i = 1; i < argv.length; i += 2) {
        const key = argv[i].replace(/^--/, '');
        args[key] = argv[i + 1];
    }
    args.id = Number(args.id);
    args.heartbeat = Number(args.heartbeat || 0);
    return args;
}

const kTypes = {
    u8: DataType.UNSIGNED8, u16: DataType.UNSIGNED16, u32: DataType.UNSIGNED32,
    i8: DataType.INTEGER8, i16: DataType.INTEGER16, i32: DataType.INTEGER32,
    string: DataType.VISIBLE_STRING, bytes: DataType.OCTET_STRING, domain: DataType.DOMAIN,
};

// The test pattern of a DOMAIN value (the C++ side builds the same bytes).
function pattern(n) {
    const b = Buffer.alloc(n);
    for (let i = 0; i < n; ++i) b[i] = (i * 7 + (i >> 8)) & 0xFF;
    return b;
}

function show(value) {
    if (Buffer.isBuffer(value)) return value.toString('hex');
    if (typeof value === 'bigint') return value.toString();
    return value;
}

const kLssModes = { configuration: LssMode.CONFIGURATION, waiting: LssMode.OPERATION };

async function lssOp(device, op, result) {
    const lss = device.lss;
    const timeout = op.timeoutMs || 500;
    if (op.op === 'lssFastscan') {
        const found = await lss.fastscan({ timeout });
        result.value = found;
    } else if (op.op === 'lssSwitchGlobal') {
        lss.switchModeGlobal(kLssModes[op.mode]);
    } else if (op.op === 'lssSwitchSelective') {
        result.value = await lss.switchModeSelective({
            vendorId: op.vendorId, productCode: op.productCode, revisionNumber: op.revisionNumber,
            serialNumber: op.serialNumber, timeout,
        });
    } else if (op.op === 'lssConfigureNodeId') {
        await lss.configureNodeId(op.node, timeout);
    } else if (op.op === 'lssConfigureBitTiming') {
        await lss.configureBitTiming(op.table, op.index, timeout);
    } else if (op.op === 'lssActivateBitTiming') {
        lss.activateBitTiming(op.delay);
    } else if (op.op === 'lssStore') {
        await lss.storeConfiguration(timeout);
    } else {
        return false;
    }
    return true;
}

async function runClient(channel, args) {
    const device = new Device({ id: args.id, enableLss: true });
    device.addListener('message', (m) => channel.send(m));
    channel.addListener('onMessage', (m) => { if (!m.rtr) device.receive(m); });
    const ops = JSON.parse(args.ops);
    const servers = new Set();
    for (const op of ops) servers.add(op.node);
    for (const node of servers) {
        if (node) device.eds.addSdoClientParameter(node, 0x600 + node, 0x580 + node);
    }
    device.start();
    device.nmt.startNode(); // the package sends SDO requests only when running

    for (const op of ops) {
        const result = { op: op.op, node: op.node, index: op.index, sub: op.sub };
        try {
            if (op.op === 'upload') {
                const value = await device.sdo.upload({
                    serverId: op.node, index: op.index, subIndex: op.sub,
                    dataType: kTypes[op.type], timeout: op.timeoutMs || 1000,
                    blockTransfer: !!op.block,
                });
                result.ok = true;
                result.value = show(value);
            } else if (op.op === 'download') {
                let data = op.value;
                if (op.type === 'bytes') data = Buffer.from(op.value, 'hex');
                if (op.type === 'domain') data = pattern(op.value.pattern);
                await device.sdo.download({
                    serverId: op.node, index: op.index, subIndex: op.sub, data,
                    dataType: kTypes[op.type], timeout: op.timeoutMs || 1000,
                    blockTransfer: !!op.block,
                });
                result.ok = true;
            } else if (op.op === 'nmt') {
                const nmt = device.nmt;
                const fn = { start: nmt.startNode, stop: nmt.stopNode, preop: nmt.enterPreOperational,
                    resetNode: nmt.resetNode, resetComm: nmt.resetCommunication }[op.command];
                if (!fn) throw new Error(`unknown NMT command ${op.command}`);
                fn.call(nmt, op.node);
                result.ok = true;
            } else if (op.op === 'states') {
                // The state bytes of the next `count` frames on 0x700 + node
                // (boot-up and heartbeat), in one listener so none slips by.
                const count = op.count || 1;
                const states = await new Promise((resolve, reject) => {
                    const seen = [];
                    const timer = setTimeout(() => {
                        channel.removeListener('onMessage', listen);
                        reject(new Error(`heartbeat: only ${JSON.stringify(seen)}`));
                    }, op.timeoutMs || 2000);
                    const listen = (m) => {
                        if (m.rtr || m.id !== 0x700 + op.node || m.data.length !== 1) return;
                        seen.push(m.data[0]);
                        if (seen.length < count) return;
                        clearTimeout(timer);
                        channel.removeListener('onMessage', listen);
                        resolve(seen);
                    };
                    channel.addListener('onMessage', listen);
                });
                result.ok = true;
                result.value = states;
            } else if (op.op === 'waitState') {
                // Waits for a boot-up or heartbeat frame carrying this state.
                await new Promise((resolve, reject) => {
                    const seen = [];
                    const timer = setTimeout(() => {
                        channel.removeListener('onMessage', listen);
                        reject(new Error(`state ${op.state} not seen, only ${JSON.stringify(seen.slice(-8))}`));
                    }, op.timeoutMs || 5000);
                    const listen = (m) => {
                        if (m.rtr || m.id !== 0x700 + op.node || m.data.length !== 1) return;
                        seen.push(m.data[0]);
                        if (m.data[0] !== op.state) return;
                        clearTimeout(timer);
                        channel.removeListener('onMessage', listen);
                        resolve();
                    };
                    channel.addListener('onMessage', listen);
                });
                result.ok = true;
            } else if (op.op === 'sleep') {
                await new Promise((r) => setTimeout(r, op.ms));
                result.ok = true;
            } else if (await lssOp(device, op, result)) {
                result.ok = true;
            } else {
                throw new Error(`unknown operation ${op.op}`);
            }
        } catch (err) {
            result.ok = false;
            result.error = err.message;
            if (err instanceof SdoError) result.code = err.code;
            else if (err.code !== undefined) result.code = err.code;
        }
        process.stdout.write(JSON.stringify(result) + '\n');
    }
    device.stop();
}

async function runDevice(channel, args) {
    const eds = new Eds({
        productName: 'Interop peer', vendorNumber: 0x1234, productNumber: 0x42, revisionNumber: 0x00030001,
    });
    eds.setDeviceName('node-canopen interop peer');
    eds.addSdoServerParameter(0, 0x580 + args.id, 0x600 + args.id);
    eds.addEntry(0x2000, { parameterName: 'Byte', dataType: DataType.UNSIGNED8,
        accessType: AccessType.READ_WRITE, defaultValue: 0x11 });
    eds.addEntry(0x2001, { parameterName: 'Word', dataType: DataType.UNSIGNED32,
        accessType: AccessType.READ_WRITE, defaultValue: 0x12345678 });
    eds.addEntry(0x2002, { parameterName: 'Text', dataType: DataType.VISIBLE_STRING,
        accessType: AccessType.READ_WRITE, defaultValue: 'A text longer than one segment' });
    eds.addEntry(0x2003, { parameterName: 'Read only', dataType: DataType.UNSIGNED16,
        accessType: AccessType.READ_ONLY, defaultValue: 0x0250 });
    eds.addEntry(0x2010, { parameterName: 'Domain', dataType: DataType.DOMAIN,
        accessType: AccessType.READ_WRITE, defaultValue: Buffer.alloc(0) });
    if (args.heartbeat) eds.setHeartbeatProducerTime(args.heartbeat);
    if (args.eds) eds.save(args.eds);
    const lss = args.serial !== undefined;
    if (lss) {
        eds.setIdentity({ vendorId: 0x1234, productCode: 0x42, revisionNumber: 0x00030001,
            serialNumber: Number(args.serial) });
    }
    const device = new Device({ id: args.id, eds, enableLss: lss });
    device.addListener('message', (m) => channel.send(m));
    channel.addListener('onMessage', (m) => { if (!m.rtr) device.receive(m); });
    if (lss) {
        // A device given another node id answers SDO requests there, as
        // the predefined connection set has it.
        device.lss.addListener('changeDeviceId', (id) => {
            eds.removeSdoServerParameter(0);
            eds.addSdoServerParameter(0, 0x580 + id, 0x600 + id);
            process.stdout.write(`lss node ${id}\n`);
        });
    }
    device.start();
    process.stdout.write('ready\n');
    await new Promise((resolve) => {
        process.stdin.on('end', resolve);
        process.stdin.on('close', resolve);
        process.on('SIGTERM', resolve);
        process.stdin.resume();
    });
    device.stop();
}

async function main() {
    const args = parseArgs(process.argv.slice(2));
    if (!(args.id >= 1 && args.id <= 127)) throw new Error('--id 1-127 is required');
    const channel = new HubChannel(args.hub || process.env.TAMSEL_CANHUB);
    await channel.start();
    try {
        if (args.mode === 'client') await runClient(channel, args);
        else if (args.mode === 'device') await runDevice(channel, args);
        else throw new Error(`unknown mode ${args.mode}`);
    } finally {
        channel.stop();
    }
    process.stdout.write('done\n');
}

main().catch((err) => {
    process.stderr.write(`interop: ${err.stack || err}\n`);
    process.exit(1);
});

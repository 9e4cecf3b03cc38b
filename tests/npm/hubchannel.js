'use strict';
/*
 * A channel on the virtual CAN bus for the npm `canopen` package: a TCP
 * client of the hub speaking the socketcand raw mode, shaped like the
 * socketcan RawChannel the package's examples use (send(frame),
 * 'onMessage' events with {id, ext, rtr, data}).
 */
const net = require('net');
const { EventEmitter } = require('events');

function parseAddress(text) {
    const m = /^([^:/]*)(?::(\d+))?(?:\/(.+))?$/.exec(text || '');
    if (!m) throw new Error(`bad hub address '${text}'`);
    return { host: m[1] || '127.0.0.1', port: Number(m[2] || 29536), bus: m[3] || 'can0' };
}

class HubChannel extends EventEmitter {
    constructor(address) {
        super();
        this.address = typeof address === 'string' ? parseAddress(address) : address;
        this._buffer = '';
        this._waiters = [];
        this._socket = null;
    }

    // Connects, opens the bus and enters raw mode.
    async start(timeoutMs = 5000) {
        const { host, port, bus } = this.address;
        if (host !== '127.0.0.1' && host !== 'localhost')
            throw new Error('the hub is reached on loopback only');
        this._socket = net.createConnection({ host, port });
        this._socket.setNoDelay(true);
        this._socket.setEncoding('latin1');
        this._socket.on('data', (chunk) => this._onData(chunk));
        this._socket.on('error', (err) => this.emit('error', err));
        this._socket.on('close', () => this.emit('close'));
        await this._expect('hi', timeoutMs);
        this._write(`< open ${bus} >`);
        await this._expect('ok', timeoutMs);
        this._write('< rawmode >');
        await this._expect('ok', timeoutMs);
    }

    stop() {
        if (this._socket) this._socket.end();
        this._socket = null;
    }

    send(frame) {
        const ext = frame.ext || frame.id > 0x7FF;
        const id = frame.id.toString(16).toUpperCase().padStart(ext ? 8 : 3, '0');
        const data = frame.data || Buffer.alloc(0);
        if (frame.rtr) {
            const dlc = frame.dlc !== undefined ? frame.dlc : data.length;
            this._write(`< sendrtr ${id} ${dlc} >`);
            return;
        }
        const bytes = [...data].map((b) => b.toString(16).toUpperCase().padStart(2, '0'));
        this._write(`< send ${id} ${data.length} ${bytes.join(' ')} >`.replace('  >', ' >'));
    }

    _write(text) {
        if (this._socket) this._socket.write(text);
    }

    _expect(word, timeoutMs) {
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error(`hub did not say '${word}'`)), timeoutMs);
            this._waiters.push({ word, resolve: () => { clearTimeout(timer); resolve(); } });
        });
    }

    _onData(chunk) {
        this._buffer += chunk;
        for (;;) {
            const start = this._buffer.indexOf('<');
            if (start < 0) { this._buffer = ''; return; }
            const end = this._buffer.indexOf('>', start);
            if (end < 0) { this._buffer = this._buffer.slice(start); return; }
            const body = this._buffer.slice(start + 1, end).trim();
            this._buffer = this._buffer.slice(end + 1);
            this._onMessage(body.split(/\s+/));
        }
    }

    _onMessage(fields) {
        const kind = fields[0];
        if (kind === 'frame' || kind === 'rtr') {
            const idText = fields[1];
            const id = parseInt(idText, 16);
            const ext = idText.length > 3 || id > 0x7FF;
            if (kind === 'rtr') {
                const dlc = Number(fields[3] || 0);
                this.emit('onMessage', { id, ext, rtr: true, dlc, data: Buffer.alloc(0) });
            } else {
                const hex = fields.slice(3).join('');
                const data = Buffer.from(hex, 'hex');
                this.emit('onMessage', { id, ext, rtr: false, dlc: data.length, data });
            }
            return;
        }
        const waiter = this._waiters[0];
        if (waiter && waiter.word === kind) {
            this._waiters.shift();
            waiter.resolve();
            return;
        }
        if (kind === 'error') this.emit('busError', fields.slice(1));
    }
}

module.exports = { HubChannel, parseAddress };

// receiptline 4.0.4 on the receipts of bench/receipt_bench.cpp: the same
// title, copy line, order number, rules, header row, rows (every fifth name
// wraps in its column), total and thanks, on 58 mm paper (32 characters),
// GB18030 text, ESC/POS commands. Times transform() in this process.
// Usage: node receiptline.js MODULE_DIR [--check]
// Prints one JSON line per receipt: {"rows", "median_wall_us", "median_cpu_us", "bytes"}.
'use strict';
const path = require('path');
const receiptline = require(path.resolve(process.argv[2], 'receiptline'));

function receipt(rows) {
    const lines = [
        '^^^"好味道餐厅 Good Taste"',
        '第\\_LIAN\\_NUM\\_联 copy \\_lian\\_num\\_',
        '|订单号 Order: 2024060112345',
        '---',
        '{w:16 6 *; b:none}',
        '|品名 | 数量 | 金额|',
    ];
    for (let row = 0; row < rows; ++row) {
        const name = row % 5 === 0 ? '招牌红烧牛肉面加大份 Beef noodles large' : 'Cola 可乐 ' + row;
        lines.push('|' + name + ' | 2 | 16.00|');
    }
    lines.push('{w:auto}', '---', '合计 Total 412.00', '谢谢惠顾 Thank you', ' ');
    return lines.join('\n');
}

const printer = { cpl: 32, encoding: 'gb18030', command: 'escpos' };

function time(doc, iterations) {
    const wall0 = process.hrtime.bigint();
    const cpu0 = process.cpuUsage();
    let bytes = 0;
    for (let i = 0; i < iterations; ++i)
        bytes = receiptline.transform(doc, printer).length;
    const cpu = process.cpuUsage(cpu0);
    const wall = Number(process.hrtime.bigint() - wall0) / 1000;
    return { wall: wall / iterations, cpu: (cpu.user + cpu.system) / iterations, bytes };
}

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];

if (process.argv.includes('--check')) {
    process.stdout.write(receiptline.transform(receipt(3), printer));
    process.exit(0);
}
const batches = Number(process.env.PEER_BATCHES || 7);
for (const rows of [25, 1000]) {
    const doc = receipt(rows);
    // Enough calls per batch for about 0.2 s, after a warm-up for the JIT.
    time(doc, rows === 25 ? 2000 : 50);
    const iterations = rows === 25 ? 500 : 16;
    const walls = [], cpus = [];
    let bytes = 0;
    for (let b = 0; b < batches; ++b) {
        const t = time(doc, iterations);
        walls.push(t.wall);
        cpus.push(t.cpu);
        bytes = t.bytes;
    }
    console.log(JSON.stringify({ rows, median_wall_us: median(walls), median_cpu_us: median(cpus), bytes }));
}

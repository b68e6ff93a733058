#!/usr/bin/env node
// Computes Qiniu upload tokens with the service's own Node.js SDK, for fixed
// keys, buckets and clock readings, and prints them as JSON.
//
// The SDK is not part of this repository. To remake tests/data/qiniu_vectors.json:
//   mkdir /tmp/qiniu-sdk && cd /tmp/qiniu-sdk && npm install qiniu
//   NODE_PATH=/tmp/qiniu-sdk/node_modules node make_qiniu_vectors.js > ../../data/qiniu_vectors.json
'use strict';

const qiniu = require('qiniu');

// Seven days, the lifetime the program gives its tokens.
const lifetime = 604800;

const cases = [
    { accessKey: 'AK-plain', secretKey: 'SK-plain', bucket: 'photos', nowMs: 1700000000000 },
    // A fractional clock reading: the SDK takes whole seconds, like the program.
    { accessKey: 'AK-fraction', secretKey: 'secret', bucket: 'photos', nowMs: 1700000000999 },
    { accessKey: 'AK', secretKey: 'sk', bucket: 'quote"and\\backslash', nowMs: 1600000000000 },
    { accessKey: 'AK', secretKey: 'sk', bucket: 'bucket","deadline":1,"x":"', nowMs: 1600000000000 },
    { accessKey: 'AK', secretKey: 'sk', bucket: 'line\nbreak\ttab\u0001ctl', nowMs: 1600000000000 },
    { accessKey: 'AK', secretKey: 'sk', bucket: 'slash/and:colon', nowMs: 1600000000000 },
    { accessKey: 'ключ', secretKey: 'сек рет', bucket: '图片-bucket', nowMs: 1234567890000 },
    { accessKey: 'AK-empty-bucket', secretKey: 'sk', bucket: '', nowMs: 0 },
];

const realNow = Date.now;
const vectors = cases.map(c => {
    Date.now = () => c.nowMs;
    let token;
    try {
        const mac = new qiniu.auth.digest.Mac(c.accessKey, c.secretKey);
        token = new qiniu.rs.PutPolicy({ scope: c.bucket, expires: lifetime }).uploadToken(mac);
    } finally {
        Date.now = realNow;
    }
    const encodedPolicy = token.split(':')[2];
    return {
        accessKey: c.accessKey,
        secretKey: c.secretKey,
        bucket: c.bucket,
        now: c.nowMs / 1000,
        deadline: Math.floor(c.nowMs / 1000) + lifetime,
        policy: Buffer.from(encodedPolicy.replace(/_/g, '/').replace(/-/g, '+'), 'base64').toString('utf8'),
        token: token,
    };
});

process.stdout.write(JSON.stringify({
    generator: 'qiniu ' + require('qiniu/package.json').version + ' (npm)',
    vectors: vectors,
}, null, 2) + '\n');

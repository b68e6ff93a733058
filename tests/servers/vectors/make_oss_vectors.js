#!/usr/bin/env node
// Computes Aliyun OSS header signatures (version 1) for a few fixed requests
// with the service's own Node.js SDK, so the program's signer can be checked
// against code the service publishes.
//
// Not run by the tests. To refresh tests/data/oss_vectors.json, in a scratch
// directory outside the repository:
//   npm install ali-oss
//   NODE_PATH=$PWD/node_modules node <repo>/tests/servers/vectors/make_oss_vectors.js \
//     > <repo>/tests/data/oss_vectors.json

'use strict';

const OSS = require('ali-oss');
const signUtils = require('ali-oss/lib/common/signUtils');
const dateFormat = require('dateformat');
const sdkVersion = require('ali-oss/package.json').version;

const accessKeyId = 'LTAI5tFixedVectorKey';
const accessKeySecret = 'Vector+Secret/Of=The\u00e9Tests';

const client = new OSS({ accessKeyId, accessKeySecret, region: 'oss-cn-hangzhou', bucket: 'lumo-vectors' });

// The SDK's own text for the Date of a version 1 signature.
function gmtDate(seconds) {
  return dateFormat(new Date(seconds * 1000), "UTC:ddd, dd mmm yyyy HH:MM:ss 'GMT'");
}

const requests = [
  { name: 'bucket location', method: 'GET', bucket: 'lumo-vectors', key: '', subres: 'location', time: 1704067200 },
  { name: 'probe', method: 'HEAD', bucket: 'lumo-vectors', key: 'images/a.png', time: 1717243199 },
  { name: 'upload png', method: 'PUT', bucket: 'lumo-vectors', key: 'shots/2024-06-01 screen shot.png',
    contentType: 'image/png', time: 1717243200 },
  { name: 'upload non-ascii key', method: 'PUT', bucket: 'lumo-vectors', key: '\u7167\u7247/cat \u00fc.jpg',
    contentType: 'image/jpeg', time: 951782400 },
  { name: 'empty key', method: 'HEAD', bucket: 'b-1', key: '', time: 4102444799 },
  { name: 'oss headers', method: 'PUT', bucket: 'lumo-vectors', key: 'a+b=c&d.gif', contentType: 'image/gif',
    contentMD5: 'eB5eJF1ptWaXm4bijSPyxw==',
    headers: { 'X-OSS-Meta-Author': ' Ada ', 'x-oss-object-acl': 'private', 'x-oss-meta-a': '1' },
    time: 1262304000 },
  { name: 'sub-resources', method: 'GET', bucket: 'lumo-vectors', key: 'doc.txt',
    subres: { acl: '', uploadId: 'abc' }, time: 1600000000 },
];

const vectors = requests.map(r => {
  const date = gmtDate(r.time);
  const headers = Object.assign({}, r.headers || {});
  if (r.contentType) headers['Content-Type'] = r.contentType;
  if (r.contentMD5) headers['Content-MD5'] = r.contentMD5;
  const resource = client._getResource({ bucket: r.bucket, object: r.key });
  const stringToSign = signUtils.buildCanonicalString(r.method, resource, { headers, parameters: r.subres }, date);
  return {
    name: r.name,
    method: r.method,
    bucket: r.bucket,
    key: r.key,
    subresources: r.subres === undefined ? {} : (typeof r.subres === 'string' ? { [r.subres]: '' } : r.subres),
    contentMD5: r.contentMD5 || '',
    contentType: r.contentType || '',
    ossHeaders: r.headers || {},
    unixTime: r.time,
    date,
    resource: signUtils.buildCanonicalizedResource(resource, r.subres),
    stringToSign,
    authorization: signUtils.authorization(accessKeyId, accessKeySecret, stringToSign, 'utf-8'),
  };
});

process.stdout.write(JSON.stringify({ sdk: `ali-oss ${sdkVersion}`, accessKeyId, accessKeySecret, vectors }, null, 2) + '\n');

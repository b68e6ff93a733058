"""HTTP scaffolding shared by the loopback stand-ins under tests/servers.

A stand-in prints its port on standard output once it listens, and ends when
its standard input closes (the test holds it open, so even a crashed test takes
its servers with it). TLS stand-ins write a throw-away CA and server
certificate into a folder that the test names and trusts.
"""
import datetime
import ipaddress
import os
import socket
import ssl
import struct
import sys
import threading
from http.server import ThreadingHTTPServer


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256


def abortive_close(handler):
    """Ends the handler's connection with a TCP reset instead of an orderly close."""
    # Linger 0 turns the close into a reset.
    handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    handler.close_connection = True
    handler.connection.close()


def write_certificates(directory, names=('example.test',)):
    """Writes DIR/ca.pem and a server certificate for the DNS names and 127.0.0.1."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)
    def name(text):
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])
    def certificate(subject, key, issuer, issuer_key, ca):
        builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
                   .public_key(key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(minutes=5))
                   .not_valid_after(now + datetime.timedelta(days=1))
                   .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
        if ca:
            builder = builder.add_extension(x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
                encipher_only=False, decipher_only=False), critical=True)
        else:
            builder = builder.add_extension(x509.SubjectAlternativeName(
                [x509.DNSName(n) for n in names] + [x509.IPAddress(ipaddress.ip_address('127.0.0.1'))]),
                critical=False)
        return builder.sign(issuer_key, hashes.SHA256())

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = certificate(name('Lumo test CA'), ca_key, name('Lumo test CA'), ca_key, True)
    server_key = ec.generate_private_key(ec.SECP256R1())
    server = certificate(name(names[0]), server_key, ca.subject, ca_key, False)
    pem = serialization.Encoding.PEM
    with open(os.path.join(directory, 'ca.pem'), 'wb') as f:
        f.write(ca.public_bytes(pem))
    with open(os.path.join(directory, 'server.pem'), 'wb') as f:
        f.write(server.public_bytes(pem))
        f.write(server_key.private_bytes(pem, serialization.PrivateFormat.PKCS8,
                                         serialization.NoEncryption()))
    return os.path.join(directory, 'server.pem')


def tls_context(directory, names=('example.test',)):
    """A server context with a fresh certificate for the names, its CA in DIRECTORY/ca.pem."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(write_certificates(directory, names))
    return context


def serve(server, tls_directory=None, names=('example.test',)):
    """Announces the port, ties the server's life to standard input and serves."""
    if tls_directory:
        server.socket = tls_context(tls_directory, names).wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    server.serve_forever()

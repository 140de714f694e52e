"""Throwaway certificates for the TLS tests, made with python3-cryptography: a CA that
a test trusts in its own Wine prefix only, and server certificates signed by it (or by
a CA nobody trusts). Keys are P-256; nothing here is ever used outside one test run."""

import datetime
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

DAY = datetime.timedelta(days=1)


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


class Authority:
    def __init__(self, common_name):
        self.key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        self.certificate = (
            x509.CertificateBuilder()
            .subject_name(_name(common_name)).issuer_name(_name(common_name))
            .public_key(self.key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - DAY).not_valid_after(now + 30 * DAY)
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False,
                                         encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(self.key.public_key()), critical=False)
            .sign(self.key, hashes.SHA256()))

    def write_der(self, path):
        with open(path, "wb") as f:
            f.write(self.certificate.public_bytes(serialization.Encoding.DER))
        return path

    def issue(self, folder, stem, host, not_before=None, not_after=None):
        """A server certificate for `host` (subject and DNS name) in FOLDER/STEM.crt with
        its key in FOLDER/STEM.key; by default valid from yesterday for 30 days."""
        now = datetime.datetime.now(datetime.timezone.utc)
        key = ec.generate_private_key(ec.SECP256R1())
        certificate = (
            x509.CertificateBuilder()
            .subject_name(_name(host)).issuer_name(self.certificate.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(not_before or now - DAY).not_valid_after(not_after or now + 30 * DAY)
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(host)]), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(self.key.public_key()),
                           critical=False)
            .sign(self.key, hashes.SHA256()))
        crt, pem_key = os.path.join(folder, stem + ".crt"), os.path.join(folder, stem + ".key")
        with open(crt, "wb") as f:
            f.write(certificate.public_bytes(serialization.Encoding.PEM))
        with open(os.open(pem_key, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        return crt, pem_key


def self_signed(folder, stem, host):
    """A certificate for `host` that signs itself (FOLDER/STEM.crt and .key)."""
    authority = Authority(host)
    authority.key_path = os.path.join(folder, stem + ".key")
    crt = os.path.join(folder, stem + ".crt")
    with open(crt, "wb") as f:
        f.write(authority.certificate.public_bytes(serialization.Encoding.PEM))
    with open(os.open(authority.key_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as f:
        f.write(authority.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                            serialization.NoEncryption()))
    return crt, authority.key_path


def expired_window():
    now = datetime.datetime.now(datetime.timezone.utc)
    return now - 60 * DAY, now - 30 * DAY

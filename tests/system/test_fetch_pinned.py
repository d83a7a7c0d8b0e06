"""The run command's fetch of the page's zip library without npm: only a tarball matching the
lock's sha512 and naming the pinned version may replace node_modules/<name>."""
import base64
import hashlib
import io
import json
import os
import subprocess
import tarfile

import pytest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "fetch-pinned.cmake")


def tgz(members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def package(version, extra=None):
    members = {"package/package.json": json.dumps({"name": "jszip", "version": version}).encode(),
               "package/dist/jszip.min.js": b"/* bundle " + version.encode() + b" */"}
    members.update(extra or {})
    return tgz(members)


def checkout(tmp_path, served, pinned_bytes, integrity=None):
    """A checkout whose lock pins jszip 3.10.1 with the hash of pinned_bytes, and a registry
    folder serving `served` under the registry's tarball name."""
    if integrity is None:
        integrity = "sha512-" + base64.b64encode(hashlib.sha512(pinned_bytes).digest()).decode()
    co = tmp_path / "co"
    (co / "node_modules" / "jszip").mkdir(parents=True)
    (co / "node_modules" / "jszip" / "old").write_text("left by an earlier install")
    lock = {"lockfileVersion": 3, "packages": {
        "node_modules/jszip": {"version": "3.10.1", "integrity": integrity}}}
    (co / "package-lock.json").write_text(json.dumps(lock, indent=2))
    reg = tmp_path / "registry" / "jszip" / "-"
    reg.mkdir(parents=True)
    (reg / "jszip-3.10.1.tgz").write_bytes(served)
    return co


def fetch(tmp_path, co):
    env = dict(os.environ, HOME=str(tmp_path), npm_config_registry=f"file://{tmp_path}/registry/")
    return subprocess.run(["cmake", "-DNAME=jszip", "-P", os.path.abspath(SCRIPT)], cwd=co,
                          env=env, capture_output=True, text=True, timeout=60)


def test_pinned_tarball_replaces_the_old_install(tmp_path):
    good = package("3.10.1")
    co = checkout(tmp_path, good, good)
    r = fetch(tmp_path, co)
    assert r.returncode == 0, r.stderr
    installed = co / "node_modules" / "jszip"
    assert (installed / "dist" / "jszip.min.js").read_bytes() == b"/* bundle 3.10.1 */"
    assert not (installed / "old").exists()
    assert sorted(os.listdir(co / "node_modules")) == ["jszip"]


@pytest.mark.parametrize("case", ["tampered", "other version", "sha1 only", "escaping member"])
def test_refused_tarball_leaves_node_modules_alone(tmp_path, case):
    good = package("3.10.1")
    served, integrity, why = good, None, None
    if case == "tampered":
        served, why = package("3.10.1", {"package/evil.js": b"x"}), "does not match the sha512"
    elif case == "other version":
        served = package("3.9.0")
        good, why = served, "does not name version 3.10.1"
    elif case == "sha1 only":
        integrity = "sha1-" + base64.b64encode(hashlib.sha1(good).digest()).decode()
        why = "no sha512 integrity"
    else:
        served = package("3.10.1", {"package/../../outside.js": b"x"})
        good, why = served, "could not unpack"
    co = checkout(tmp_path, served, good, integrity)
    r = fetch(tmp_path, co)
    assert r.returncode != 0
    assert why in " ".join(r.stderr.split())
    assert (co / "node_modules" / "jszip" / "old").exists()
    assert sorted(os.listdir(co / "node_modules")) == ["jszip"]
    assert not (tmp_path / "outside.js").exists() and not (co / "outside.js").exists()

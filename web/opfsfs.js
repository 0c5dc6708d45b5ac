// A file system for the core's output folder whose files live in the browser's private file
// storage (the Origin Private File System) instead of memory: each file the core creates there
// (the archive, its temporary name, spill files) takes one of a set of storage files opened
// beforehand with synchronous access handles, which only a Worker can have. A file given back
// (removed and closed) is emptied and can be taken again.
//
// The set cannot grow while the core runs: opening a storage file takes a promise, and the run
// is one synchronous call. A file created when every storage file is taken is held in memory
// instead, so the run goes on with the same bytes; `usage` tells how many files were open at
// once and how many went to memory, so that the caller can say so and open more next time.
"use strict";

// A growable buffer with the calls of a FileSystemSyncAccessHandle that the file system makes.
function createMemoryAccess() {
  let data = new Uint8Array(0);
  let size = 0;
  function reserve(n) {
    if (n <= data.length) return;
    const grown = new Uint8Array(Math.max(n, Math.min(data.length * 2, data.length + (256 << 20)), 64 << 10));
    grown.set(data.subarray(0, size));
    data = grown;
  }
  return {
    read(buffer, { at }) {
      const n = Math.max(0, Math.min(buffer.length, size - at));
      buffer.set(data.subarray(at, at + n));
      return n;
    },
    write(buffer, { at }) {
      reserve(at + buffer.length);
      data.set(buffer, at);
      size = Math.max(size, at + buffer.length);
      return buffer.length;
    },
    truncate(n) {
      reserve(n);
      // Bytes beyond the end read as zeros when the file grows again.
      if (n < size) data.fill(0, n, size);
      size = n;
    },
    getSize() {
      return size;
    },
    flush() {},
    close() {},
    bytes() {
      return data.subarray(0, size);
    },
  };
}

// handles: [{ file: FileSystemFileHandle, access: FileSystemSyncAccessHandle }], all free.
// Returns the file system; its `usage` is { files, open, peak, inMemory }: the storage files it
// was given, the files open now, the most open at once, and how many were held in memory. A file in memory has a handle
// { file: null, access } whose access also has bytes().
function createOpfsFS(FS, handles) {
  const DIR_MODE = 0o040000 | 0o777;
  const ENOENT = 44, ENOTEMPTY = 55, EINVAL = 28;
  const free = handles.slice();
  const usage = { files: handles.length, open: 0, peak: 0, inMemory: 0 };

  function take() {
    usage.open++;
    usage.peak = Math.max(usage.peak, usage.open);
    const handle = free.pop();
    if (handle) {
      handle.access.truncate(0);
      return handle;
    }
    usage.inMemory++;
    return { file: null, access: createMemoryAccess() };
  }

  function release(node) {
    if (node.handle && node.links === 0 && node.opens === 0) {
      usage.open--;
      if (node.handle.file) {
        node.handle.access.truncate(0);
        free.push(node.handle);
      }
      node.handle = null;
    }
  }

  const opfs = {
    usage,
    mount() {
      return opfs.createNode(null, "/", DIR_MODE, 0);
    },
    createNode(parent, name, mode, dev) {
      const node = FS.createNode(parent, name, mode, dev);
      node.node_ops = opfs.node_ops;
      node.stream_ops = opfs.stream_ops;
      node.timestamp = Date.now();
      if (FS.isDir(mode)) {
        node.contents = {};
      } else {
        node.handle = take();
        node.links = 1;
        node.opens = 0;
      }
      if (parent) parent.contents[name] = node;
      return node;
    },
    node_ops: {
      getattr(node) {
        const size = node.handle ? node.handle.access.getSize() : 4096;
        const time = new Date(node.timestamp);
        return { dev: 1, ino: node.id, mode: node.mode, nlink: 1, uid: 0, gid: 0, rdev: 0, size,
                 atime: time, mtime: time, ctime: time, blksize: 4096, blocks: Math.ceil(size / 4096) };
      },
      setattr(node, attr) {
        if (attr.mode !== undefined) node.mode = attr.mode;
        if (attr.timestamp !== undefined) node.timestamp = attr.timestamp;
        if (attr.size !== undefined && node.handle) node.handle.access.truncate(attr.size);
      },
      lookup() {
        throw new FS.ErrnoError(ENOENT);
      },
      mknod(parent, name, mode, dev) {
        return opfs.createNode(parent, name, mode, dev);
      },
      rename(node, newDir, newName) {
        const replaced = newDir.contents[newName];
        if (replaced) {
          if (FS.isDir(replaced.mode) && Object.keys(replaced.contents).length) throw new FS.ErrnoError(ENOTEMPTY);
          FS.hashRemoveNode(replaced);
          replaced.links = 0;
          release(replaced);
        }
        delete node.parent.contents[node.name];
        newDir.contents[newName] = node;
        node.name = newName;
        node.parent = newDir;
      },
      unlink(parent, name) {
        const node = parent.contents[name];
        delete parent.contents[name];
        node.links = 0;
        release(node);
      },
      rmdir(parent, name) {
        if (Object.keys(parent.contents[name].contents).length) throw new FS.ErrnoError(ENOTEMPTY);
        delete parent.contents[name];
      },
      readdir(node) {
        return [".", "..", ...Object.keys(node.contents)];
      },
    },
    stream_ops: {
      open(stream) {
        if (stream.node.handle) stream.node.opens++;
      },
      close(stream) {
        if (stream.node.handle) {
          stream.node.opens--;
          release(stream.node);
        }
      },
      read(stream, buffer, offset, length, position) {
        return stream.node.handle.access.read(buffer.subarray(offset, offset + length), { at: position });
      },
      write(stream, buffer, offset, length, position) {
        return stream.node.handle.access.write(buffer.subarray(offset, offset + length), { at: position });
      },
      llseek(stream, offset, whence) {
        let position = offset;
        if (whence === 1) position += stream.position;
        else if (whence === 2 && stream.node.handle) position += stream.node.handle.access.getSize();
        if (position < 0) throw new FS.ErrnoError(EINVAL);
        return position;
      },
    },
  };
  return opfs;
}

if (typeof module !== "undefined") module.exports = { createOpfsFS, createMemoryAccess };

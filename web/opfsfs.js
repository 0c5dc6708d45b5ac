// A file system for the core's output folder whose files live in the browser's private file
// storage (the Origin Private File System) instead of memory: each file the core creates there
// (the archive, its temporary name, spill files) takes one of a set of storage files opened
// beforehand with synchronous access handles, which only a Worker can have. A file given back
// (removed and closed) is emptied and can be taken again.
"use strict";

// handles: [{ file: FileSystemFileHandle, access: FileSystemSyncAccessHandle }], all free.
function createOpfsFS(FS, handles) {
  const DIR_MODE = 0o040000 | 0o777;
  const ENOENT = 44, ENOSPC = 51, ENOTEMPTY = 55, EINVAL = 28;
  const free = handles.slice();

  function release(node) {
    if (node.handle && node.links === 0 && node.opens === 0) {
      node.handle.access.truncate(0);
      free.push(node.handle);
      node.handle = null;
    }
  }

  const opfs = {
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
        const handle = free.pop();
        if (!handle) throw new FS.ErrnoError(ENOSPC);
        handle.access.truncate(0);
        node.handle = handle;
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

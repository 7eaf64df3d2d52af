// What every JSON document of the library that the front end writes offers to the
// store that keeps it in step with the disk.
export class FileFormatError extends Error {
  constructor(readonly path: string, reason: string) {
    super(`${path}: ${reason}`);
    this.name = "FileFormatError";
  }
}

export interface FileFormat<D> {
  readonly name: string;
  // Throws FileFormatError on a text that is not this format.
  parse(text: string, path: string): D;
  // JSON indented by two spaces; never writes in-memory-only fields.
  serialize(doc: D, path: string): string;
  // Three-way and pure.
  merge(base: D, local: D, disk: D): { doc: D; conflict: boolean };
  conflictCopyName?(fileName: string): string;
}

// What every JSON document of the library that the front end writes itself
// (boards, graphs, the calendar, spaces) has in common.

// A text that is not the format it should be. The message names the file.
export class FileFormatError extends Error {
  constructor(readonly path: string, reason: string) {
    super(`${path}: ${reason}`);
    this.name = "FileFormatError";
  }
}

export interface FileFormat<D> {
  readonly name: string;
  parse(text: string, path: string): D;
  serialize(doc: D, path: string): string;
  merge(base: D, local: D, disk: D): { doc: D; conflict: boolean };
  conflictCopyName?(fileName: string): string;
}

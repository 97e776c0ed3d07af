import type { Plugin } from "vite";

export const WORLD_MODULE: string;
export const TOLERANCE: number;
export const QUANTUM: number;
export type Point = [number, number];
export interface Topology {
  type: "Topology";
  bbox: [number, number, number, number];
  transform: { scale: [number, number]; translate: [number, number] };
  objects: Record<
    string,
    { type: string; geometries: { id?: string; arcs?: unknown; properties?: object }[] }
  >;
  arcs: Point[][];
}
export function simplifyArc(pts: Point[], tolerance?: number): Point[];
export function simplifyTopology(topo: Topology, tolerance?: number, quantum?: number): Topology;
export function sourceTopology(): Topology;
export function worldOutlines(): Plugin;

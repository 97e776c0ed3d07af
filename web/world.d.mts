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
export const WORLD_SIZE: number;
export const MAX_LATITUDE: number;
export function project(lonLat: Point): Point;
export interface DrawnCountry {
  id?: string;
  name: string;
  south: number;
  north: number;
  path: string;
}
export interface DrawnWorld {
  size: number;
  maxLatitude: number;
  countries: DrawnCountry[];
}
export interface CountryFeature {
  type: "Feature";
  id?: string | number;
  properties: Record<string, unknown> | null;
  geometry: { type: string; coordinates?: unknown };
}
export function countryFeatures(topo: Topology): CountryFeature[];
export function drawnWorld(topo?: Topology): DrawnWorld;
export function worldOutlines(): Plugin;

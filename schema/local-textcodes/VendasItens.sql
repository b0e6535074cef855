CREATE TABLE VendasItens (
    NumeroVenda     INTEGER NOT NULL,
    NumeroLanc      INTEGER NOT NULL,
    CodGrupo        VARCHAR(20),
    CodProduto      VARCHAR(20),
    Descricao       VARCHAR(120),
    Unidade         VARCHAR(6),
    Quantidade      NUMERIC(14,3),
    ValorUnitItem   NUMERIC(14,4),
    ValorTotalItem  NUMERIC(14,2),
    SitTrib         VARCHAR(10),
    NCM             VARCHAR(20),
    CFOP            VARCHAR(5),
    PRIMARY KEY (NumeroVenda, NumeroLanc)
);
CREATE INDEX VendasItens_Produto ON VendasItens (CodGrupo, CodProduto);
